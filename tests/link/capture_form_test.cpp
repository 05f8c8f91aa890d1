// Captures in both forms a plug-in may send (raw pixels from 1.10 on, three PNG texts from
// 1.9.4) reach the page as the one record it reads, with the anti-truncation turn the request
// asked for applied here for the raw form.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "link/capture_form.h"
#include "link/link_queue.h"
#include "jpeg_read.h"
#include "link_fixture.h"
#include "platform/jpeg_codec.h"
#include "platform/png_codec.h"

namespace k4 {
namespace {

std::string texture(std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
    std::string px(std::size_t{w} * h * channels, '\0');
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<char>(40 + (i * 37 + i / 7) % 170);
    if (channels == 4)
        for (std::size_t i = 3; i < px.size(); i += 4) px[i] = static_cast<char>(i % 256);
    return px;
}

// The pixel at (x, y) of an image, as bytes.
std::string pixel(const std::string& px, std::uint32_t w, std::uint32_t channels, std::uint32_t x, std::uint32_t y) {
    return px.substr((std::size_t{y} * w + x) * channels, channels);
}

std::string decoded(const Json& base64_png, std::uint32_t* channels = nullptr) {
    auto bytes = base64_decode_text(base64_png.get<std::string>());
    EXPECT_TRUE(bytes);
    auto img = platform::png_decode(bytes.value_or(""));
    EXPECT_TRUE(img) << (img ? "" : img.error());
    if (channels && img) *channels = img->channels;
    return img ? img->data : "";
}

Json raw_record(const std::string& id, std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
    return Json{{"requestId", id}, {"success", true}, {"action", "ps.selection.capture"}, {"startedAt", 1}, {"finishedAt", 2},
                {"data", {{"docId", 7}, {"docName", "a.psd"}, {"width", w}, {"height", h}, {"hasSelection", true},
                          {"selection", {{"left", 0}, {"top", 0}, {"right", w}, {"bottom", h}}},
                          {"pixels", {{"width", w}, {"height", h}, {"components", channels}}}}}};
}

TEST(AntiTruncation, TurnsEachColourAroundItsLightnessAndModeTwoAlsoFlips) {
    // (r, g, b) → (s − r, s − g, s − b) with s = max + min; alpha stays.
    std::string px = {char(10), char(200), char(60), char(77), char(0), char(0), char(255), char(1)};
    std::string turned = px;
    anti_truncate(turned, 2, 1, 4, 1);
    EXPECT_EQ(turned, (std::string{char(200), char(10), char(150), char(77), char(255), char(255), char(0), char(1)}));
    anti_truncate(turned, 2, 1, 4, 1);
    EXPECT_EQ(turned, px) << "the turn is its own inverse";

    const std::string rows = texture(3, 4, 3);
    std::string flipped = rows;
    anti_truncate(flipped, 3, 4, 3, 2);
    std::string once = rows;
    anti_truncate(once, 3, 4, 3, 1);
    for (std::uint32_t y = 0; y < 4; ++y) EXPECT_EQ(pixel(flipped, 3, 3, 1, y), pixel(once, 3, 3, 1, 3 - y));
    for (int other : {0, 3, -1}) {
        std::string same = rows;
        anti_truncate(same, 3, 4, 3, other);
        EXPECT_EQ(same, rows) << "mode " << other;
    }
}

struct RecordCase {
    const char* name;
    std::uint32_t w, h, channels;
    int mode;
    friend void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }
};

class PageCaptureRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(PageCaptureRecordTest, HoldsTheSourceAndTheTurnedInputAsPngOfThePlugInsPixels) {
    const auto& c = GetParam();
    const std::string px = texture(c.w, c.h, c.channels);
    auto page = page_capture_record(raw_record("link-1", c.w, c.h, c.channels), base64_encode_text(px), c.mode);
    ASSERT_TRUE(page) << page.error();
    const Json& d = (*page)["data"];
    EXPECT_FALSE(d.contains("pixels")) << "the raw pixels go no further than the bridge";
    EXPECT_EQ(d["mime"], "image/png");
    EXPECT_EQ(d["docId"], 7);
    EXPECT_EQ(d["imageOnce"], true);
    EXPECT_FALSE(d.contains("inputImageBase64")) << "the input goes once, as imageBase64";
    // Without a turn the source is the input, and it goes once.
    EXPECT_EQ(d.contains("sourceImageBase64"), c.mode != 0);
    const Json& source = c.mode == 0 ? d["imageBase64"] : d["sourceImageBase64"];
    std::uint32_t channels = 0;
    EXPECT_TRUE(decoded(source, &channels) == px) << "the source is the document's picture as it is";
    EXPECT_EQ(channels, c.channels) << "transparency kept, and no alpha added to an opaque capture";
    std::string want = px;
    anti_truncate(want, c.w, c.h, c.channels, c.mode);
    EXPECT_TRUE(decoded(d["imageBase64"]) == want) << "the image for the service is turned as the request asked";
}

INSTANTIATE_TEST_SUITE_P(Captures, PageCaptureRecordTest,
                         ::testing::Values(RecordCase{"rgb_plain", 64, 48, 3, 0}, RecordCase{"rgb_turned", 31, 17, 3, 1},
                                           RecordCase{"rgb_turned_flipped", 31, 17, 3, 2},
                                           RecordCase{"rgba_turned_flipped", 20, 9, 4, 2},
                                           RecordCase{"one_pixel", 1, 1, 3, 1}, RecordCase{"rgb_turned_shrunk", 600, 300, 3, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PageCaptureRecord, RefusesPixelsThatDoNotMakeTheAnnouncedImage) {
    const std::string six = base64_encode_text(texture(2, 1, 3));
    struct Case {
        const char* what;
        Json record;
        std::string base64;
        std::string reason;
    } cases[] = {
        {"too few bytes", raw_record("a", 3, 1, 3), six, "抓图像素字节数不对：3×1×3 应为 9，实际 6"},
        {"two components", raw_record("a", 3, 1, 2), six, "抓图的通道数只能是 3 或 4"},
        {"no width", [] { Json r = raw_record("a", 2, 1, 3); r["data"]["pixels"].erase("width"); return r; }(), six, "抓图尺寸无效"},
        {"zero height", raw_record("a", 2, 0, 3), six, "抓图尺寸无效"},
        {"not Base64", raw_record("a", 2, 1, 3), "AAA*AAAA", "抓图像素不是有效的 Base64"},
        {"no pixels", [] { Json r = raw_record("a", 2, 1, 3); r["data"].erase("pixels"); return r; }(), six, "抓图结果缺少 pixels"},
    };
    for (auto& c : cases) {
        auto page = page_capture_record(c.record, c.base64, 0);
        ASSERT_FALSE(page) << c.what;
        EXPECT_EQ(page.error(), c.reason) << c.what;
    }
}

TEST_P(PageCaptureRecordTest, WithAStoreNamesTheFilesTheProgramKeepsInsteadOfCarryingThem) {
    const auto& c = GetParam();
    const std::string px = texture(c.w, c.h, c.channels);
    CaptureStore store;
    auto page = page_capture_record(raw_record("link-9", c.w, c.h, c.channels), base64_encode_text(px), c.mode, &store);
    ASSERT_TRUE(page) << page.error();
    const Json& d = (*page)["data"];
    for (const char* k : {"pixels", "imageBase64", "inputImageBase64", "sourceImageBase64", "imageOnce"})
        EXPECT_FALSE(d.contains(k)) << k << " went to the page beside the ids";
    EXPECT_EQ(d["imageRef"], true);
    EXPECT_EQ(d["mime"], "image/png");
    EXPECT_EQ(d["imageId"], "link-9/input");
    EXPECT_EQ(d.contains("sourceImageId"), c.mode != 0) << "an unturned capture is one file";
    // An opaque capture also has the card's thumbnail of its source, as the page's store makes it.
    EXPECT_EQ(d.contains("thumbId"), c.channels == 3);
    EXPECT_EQ(store.files(), 1u + (c.mode != 0) + (c.channels == 3));
    if (c.channels == 3) {
        auto file = store.read(d["thumbId"].get<std::string>());
        ASSERT_TRUE(file);
        EXPECT_EQ(d["thumbBytes"], file->size());
        const test::JpegRgb thumb = test::jpeg_read_rgb(*file);
        const platform::ThumbSize want = platform::thumb_size(c.w, c.h, kCaptureThumbEdge);
        ASSERT_EQ(thumb.width, want.width);
        ASSERT_EQ(thumb.height, want.height);
        // Of the source, not of the turned input: the same mean colour (the turn changes it).
        double got = 0, source = 0;
        for (unsigned char v : thumb.data) got += v;
        for (unsigned char v : px) source += v;
        EXPECT_NEAR(got / double(thumb.data.size()), source / double(px.size()), 3.0) << "the thumbnail is not of the source";
    }
    auto input = store.read(d["imageId"].get<std::string>());
    ASSERT_TRUE(input);
    EXPECT_EQ(d["imageBytes"], input->size());
    std::string want = px;
    anti_truncate(want, c.w, c.h, c.channels, c.mode);
    auto in = platform::png_decode(*input);
    ASSERT_TRUE(in) << in.error();
    EXPECT_TRUE(in->data == want) << "the kept input is turned as the request asked";
    if (c.mode != 0) {
        auto source = store.read(d["sourceImageId"].get<std::string>());
        ASSERT_TRUE(source);
        EXPECT_EQ(d["sourceImageBytes"], source->size());
        auto src = platform::png_decode(*source);
        ASSERT_TRUE(src) << src.error();
        EXPECT_TRUE(src->data == px) << "the kept source is the document's picture as it is";
    }
}

TEST(CaptureStore, KeepsEachFileForEveryReadUntilReleasedAndPushesOutTheOldestPastItsBounds) {
    CaptureStore store(3, 100);
    EXPECT_EQ(store.put("link-1", "input", std::string(10, 'a')), "link-1/input");
    store.put("link-2", "input", std::string(10, 'b'));
    CaptureFile first = store.read("link-1/input");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::string(10, 'a'));
    ASSERT_TRUE(store.read("link-1/input")) << "a run's batches and retries read the same file again";
    EXPECT_FALSE(store.read("link-2/source"));
    EXPECT_EQ(store.release({"link-1/input", "link-1/input", "link-9/input"}), 1u) << "only what was still kept counts";
    EXPECT_FALSE(store.read("link-1/input"));
    EXPECT_EQ(*first, std::string(10, 'a')) << "a reader still holding the bytes keeps them after the release";
    EXPECT_EQ(store.files(), 1u);
    EXPECT_EQ(store.bytes(), 10u);

    // A plug-in answering one request twice: the second file replaces the first.
    store.put("link-2", "input", std::string(20, 'c'));
    EXPECT_EQ(store.files(), 1u);
    EXPECT_EQ(store.bytes(), 20u);

    struct Step {
        const char* what;
        std::string id;
        std::size_t size;
        std::vector<std::string> kept;
    } steps[] = {
        {"within both bounds", "link-3", 30, {"link-2/input", "link-3/input"}},
        {"at both bounds", "link-4", 10, {"link-2/input", "link-3/input", "link-4/input"}},
        {"past the count", "link-5", 10, {"link-3/input", "link-4/input", "link-5/input"}},
        {"past the count, then past the bytes", "link-6", 85, {"link-5/input", "link-6/input"}},
        {"one file larger than the bound is still kept alone", "link-7", 150, {"link-7/input"}},
    };
    for (auto& s : steps) {
        store.put(s.id, "input", std::string(s.size, 'x'));
        EXPECT_EQ(store.files(), s.kept.size()) << s.what;
        for (auto& id : s.kept) EXPECT_TRUE(store.holds(id)) << s.what << ": " << id;
    }
    EXPECT_EQ(store.bytes(), 150u);
}

class CaptureBridgeTest : public test::BridgeFixture {
protected:
    // A capture taken by the plug-in's poll, as the page queued it.
    std::string capture_taken(int anti_mode) {
        std::string id = enqueue("ps.selection.capture", Json{{"antiMode", anti_mode}, {"maxResolution", 2048}})["requestId"];
        Json poll = send(get("/k5/commands", "x-k4-bridge-token: " + token() + "\r\n")).json();
        EXPECT_EQ(poll["commands"].size(), 1u);
        return id;
    }
    Json last_result() {
        auto results = sent("link:result");
        EXPECT_FALSE(results.empty());
        return results.empty() ? Json() : parse_json(results.back().payload);
    }
};

TEST_F(CaptureBridgeTest, ARawCaptureReachesThePageAsIdsOfPngFilesItReadsAsBytesUntilItReleasesThem) {
    const std::string px = texture(40, 30, 3);
    // Each file as the page reads it: bytes, as often as a run asks, until the page lets it go.
    auto take = [&](const Json& id) {
        Outcome o = run("link_status", Json{{"capture", id}});
        EXPECT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
        EXPECT_EQ(o.content_type, "image/png");
        Outcome again = run("link_status", Json{{"capture", id}});
        EXPECT_EQ(again.kind, Outcome::Kind::Bytes);
        EXPECT_EQ(again.body, o.body);
        EXPECT_EQ(invoke("link_status", Json{{"release", Json::array({id})}}), (Json{{"ok", true}, {"released", 1}}));
        Outcome gone = run("link_status", Json{{"capture", id}});
        EXPECT_EQ(gone.kind, Outcome::Kind::Reject);
        EXPECT_EQ(parse_json(gone.body), Json(std::string(kCaptureGone)));
        auto img = platform::png_decode(o.body);
        EXPECT_TRUE(img) << (img ? "" : img.error());
        return img ? img->data : std::string();
    };
    for (int mode : {0, 2}) {
        std::string id = capture_taken(mode);
        Json record = raw_record(id, 40, 30, 3);
        record["data"]["pixels"]["base64"] = base64_encode_text(px);
        // Keys out of order and spaces, as a plug-in may write them: the bridge's fast reader
        // handles the text, the parser only ever sees it without the pixels.
        std::string body = dump_json_pretty(record);
        EXPECT_EQ(send(authed("POST", "/k5/results", body)).body, R"({"ok":true})");
        const std::string event = sent("link:result").back().payload;
        EXPECT_LT(event.size(), 1000u) << "the page's event carries names and sizes, not images";
        Json page = last_result();
        EXPECT_EQ(page["requestId"], id);
        EXPECT_EQ(page["success"], true);
        EXPECT_FALSE(page["data"].contains("pixels"));
        EXPECT_FALSE(page["data"].contains("imageBase64"));
        std::string want = px;
        anti_truncate(want, 40, 30, 3, mode);
        EXPECT_TRUE(take(page["data"]["imageId"]) == want) << "mode " << mode;
        if (mode != 0) EXPECT_TRUE(take(page["data"]["sourceImageId"]) == px);
        else EXPECT_FALSE(page["data"].contains("sourceImageId"));
        // The card's thumbnail of the source, read as the JPEG it is, then let go as well.
        Outcome thumb = run("link_status", Json{{"capture", page["data"]["thumbId"]}});
        ASSERT_EQ(thumb.kind, Outcome::Kind::Bytes) << thumb.body;
        EXPECT_EQ(thumb.content_type, "image/jpeg");
        EXPECT_EQ(page["data"]["thumbBytes"], thumb.body.size());
        EXPECT_EQ(test::jpeg_read_rgb(thumb.body).width, 40u);
        EXPECT_EQ(invoke("link_status", Json{{"release", Json::array({page["data"]["thumbId"]})}})["released"], 1);
    }
    EXPECT_EQ(link->captures.files(), 0u) << "files the page released are no longer held";
    // The status read without a capture is the status as before.
    EXPECT_EQ(invoke("link_status", Json::object())["port"], kBridgePort);
}

TEST_F(CaptureBridgeTest, AReleaseNamesItsFilesAsAListOfIdsOrIsRefusedWithNothingLetGo) {
    link->captures.put("link-1", "input", "png");
    for (const Json& bad : {Json("link-1/input"), Json::array({"link-1/input", 3}), Json{{"id", "link-1/input"}}}) {
        Outcome o = run("link_status", Json{{"release", bad}});
        EXPECT_EQ(o.kind, Outcome::Kind::Reject) << bad.dump();
        EXPECT_NE(o.body.find("release"), std::string::npos) << o.body;
    }
    EXPECT_TRUE(link->captures.holds("link-1/input")) << "a refused release lets nothing go";
    EXPECT_EQ(invoke("link_status", Json{{"release", Json::array()}})["released"], 0);
}

TEST_F(CaptureBridgeTest, ACaptureIsReadOffTheCallingThreadSoTheMainLoopDoesNotCarryIt) {
    link->captures.put("link-1", "input", std::string(1 << 20, 'p'));
    std::shared_ptr<test::CaptureSink> sink;
    const auto caller = std::this_thread::get_id();
    dispatch_request(*app, test::make_request("link_status", Json{{"capture", "link-1/input"}}, "main",
                                        std::string("lumivander://localhost/ui.html"), &sink));
    Outcome o = sink->wait();
    EXPECT_EQ(o.kind, Outcome::Kind::Bytes);
    EXPECT_EQ(o.body.size(), std::size_t{1} << 20);
    EXPECT_NE(sink->finished_on(), caller) << "the main thread answered the read itself";
}

TEST_F(CaptureBridgeTest, AnOlderPlugInsPngCaptureGoesToThePageAsItCame) {
    std::string id = capture_taken(1);
    const std::string png = *platform::png_encode(texture(8, 8, 3), 8, 8, 3);
    Json record = {{"requestId", id}, {"success", true}, {"action", "ps.selection.capture"},
                   {"data", {{"docId", 3}, {"mime", "image/png"}, {"imageBase64", base64_encode_text(png)},
                             {"inputImageBase64", base64_encode_text(png)}, {"sourceImageBase64", base64_encode_text(png)}}}};
    EXPECT_EQ(send(authed("POST", "/k5/results", dump_json(record))).body, R"({"ok":true})");
    EXPECT_EQ(sent("link:result").back().payload, dump_json(record)) << "the old form is the page's form already";
}

TEST_F(CaptureBridgeTest, UnusablePixelsReachThePageAsAFailedCaptureNotAsAnImage) {
    std::string id = capture_taken(0);
    Json record = raw_record(id, 40, 30, 3);
    record["data"]["pixels"]["base64"] = base64_encode_text("short");
    EXPECT_EQ(send(authed("POST", "/k5/results", dump_json(record))).body, R"({"ok":true})");
    Json page = last_result();
    EXPECT_EQ(page["requestId"], id);
    EXPECT_EQ(page["success"], false) << "a run must fail at its capture, not wait for an image that never comes";
    EXPECT_EQ(page["error"]["code"], "CAPTURE_PIXELS_INVALID");
    EXPECT_TRUE(page["error"]["message"].get<std::string>().starts_with("Photoshop 传来的抓图不完整：")) << page.dump();
    EXPECT_FALSE(page.contains("data"));
}

}  // namespace
}  // namespace k4
