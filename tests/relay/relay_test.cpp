// The HTTP relay against real servers on 127.0.0.1 (tests/doubles/http_peer.py, plain and
// TLS), through the command table as the pages reach it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "core/app.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "http_peer_process.h"
#include "k4_test_support.h"
#include "platform/fake/fake_event_loop.h"
#include "relay/curl_text.h"
#include "relay/http_relay.h"
#include "relay/text_decode.h"
#include "shell/dispatcher.h"

namespace k4 {
namespace {

using namespace std::chrono_literals;

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// ---- argument handling

struct MethodCase {
    std::optional<std::string> given;
    std::string sent;
};
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.given.value_or("(absent)"); }
class MethodMapping : public testing::TestWithParam<MethodCase> {};
TEST_P(MethodMapping, SendsTheMappedMethod) {
    EXPECT_EQ(http_method_to_send(GetParam().given), GetParam().sent);
}
INSTANTIATE_TEST_SUITE_P(Relay, MethodMapping,
                         testing::Values(MethodCase{std::nullopt, "GET"}, MethodCase{"post", "POST"},
                                         MethodCase{"Put", "PUT"}, MethodCase{"delete", "DELETE"},
                                         MethodCase{"head", "HEAD"}, MethodCase{"patch", "GET"},
                                         MethodCase{"OPTIONS", "GET"}, MethodCase{"", "GET"},
                                         // Unicode upper-casing: the long s becomes S.
                                         MethodCase{"po\xC5\xBFt", "POST"},
                                         // A Greek capital rho only looks like P.
                                         MethodCase{"\xCE\xA1OST", "GET"}, MethodCase{" post", "GET"}));

TEST(RelayArgs, TimeLimitIsClampedToOneSecondUpToOneHour) {
    const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
        {std::nullopt, 3'600'000}, {0, 1000}, {500, 1000}, {1000, 1000}, {1500, 1500}, {3'600'000, 3'600'000},
        {7'200'000, 3'600'000},
    };
    for (auto& [given, limit] : cases) EXPECT_EQ(http_time_limit_ms(given), limit) << given.value_or(0);
}

TEST(RelayArgs, MalformedArgumentsAreRefusedBeforeAnythingRuns) {
    const char* refused[] = {
        R"({"url": "http://x/", "timeoutMs": 1500.5})", R"({"url": "http://x/", "timeoutMs": -1})",
        R"({"url": "http://x/", "headers": {"a": null}})", R"({"url": "http://x/", "headers": {"a": 1}})",
        R"({"url": "http://x/", "headers": []})",         R"({})",
        R"({"url": null})",                                R"({"url": 5})",
        R"({"url": "http://x/", "method": 5})",            R"({"url": "http://x/", "direct": "yes"})",
        R"({"url": "http://x/", "requestId": 7})",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_http_fetch_args(parse_json(text))) << text;
    auto ok = parse_http_fetch_args(parse_json(
        R"({"url": "http://x/", "headers": null, "timeoutMs": null, "body": null, "direct": true, "extra": 1})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->direct);
    EXPECT_FALSE(ok->timeout_ms);
}

// The byte form of http_fetch's body as the page writes it.
std::string framed_fetch(const Json& head, const std::vector<std::string>& files) {
    const std::string text = dump_json(head);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
    out += text;
    for (auto& f : files) out += f;
    return out;
}

TEST(RelayArgs, TheByteFormWritesEachImageAsBase64WhereItsPlaceholderStands) {
    const std::string a("\x89PNG\x00\x01", 6), b(3, '\xff');
    const Json args = {{"url", "http://x/"}, {"method", "POST"},
                       {"body", R"({"parts":[{"text":"山"},{"data":"@0@"},{"data":"@1@"}]})"}};
    auto ok = http_fetch_args_from_bytes(framed_fetch(
        Json{{"args", args}, {"binary", {{{"placeholder", "@0@"}, {"bytes", 6}}, {{"placeholder", "@1@"}, {"bytes", 3}}}}}, {a, b}));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok->body, R"({"parts":[{"text":"山"},{"data":"iVBORwAB"},{"data":"////"}]})");
    EXPECT_EQ(ok->url, "http://x/");
    auto plain = http_fetch_args_from_bytes(framed_fetch(Json{{"args", args}}, {}));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain->body, args["body"]) << "without files the body goes as it is";

    auto with = [&](Json a2, Json parts, std::vector<std::string> files = {"abc"}) {
        return http_fetch_args_from_bytes(framed_fetch(Json{{"args", std::move(a2)}, {"binary", std::move(parts)}}, files));
    };
    const Json one = {{{"placeholder", "@0@"}, {"bytes", 3}}};
    Json twice = args;
    twice["body"] = R"({"a":"@0@","b":"@0@"})";
    Json base64 = args;
    base64["bodyEncoding"] = "base64";
    Json no_body = args;
    no_body.erase("body");
    std::string cut = framed_fetch(Json{{"args", args}, {"binary", one}}, {"abc"});
    Json formless = args;
    formless.erase("body");
    const Json whole = {{{"body", true}, {"bytes", 3}}};
    auto form = with(formless, whole, {std::string("\r\n\0", 3)});
    ASSERT_TRUE(form) << form.error();
    EXPECT_EQ(*form->body, std::string("\r\n\0", 3)) << "a whole body goes byte for byte";
    EXPECT_FALSE(form->body_encoding);
    struct Case {
        const char* what;
        std::expected<HttpFetchArgs, std::string> got;
        std::string error;
    } cases[] = {
        {"shorter than its length", http_fetch_args_from_bytes(std::string("\x10\0\0\0{}", 6)), "请求数据不完整"},
        {"a file past the end", http_fetch_args_from_bytes(cut.substr(0, cut.size() - 1)), "请求数据不完整"},
        {"bytes after the files", http_fetch_args_from_bytes(cut + "z"), "请求数据长度不对"},
        {"no args", http_fetch_args_from_bytes(framed_fetch(Json{{"binary", Json::array()}}, {})), "请求数据缺少 args"},
        {"args the relay refuses", with(Json{{"url", 5}}, Json::array(), {}), "url 需要文字，收到整数"},
        {"a part without its size", with(args, {{{"placeholder", "@0@"}}}), "请求数据的 binary 项无效"},
        {"a part without a placeholder", with(args, {{{"bytes", 3}}}), "请求数据的 binary 项无效"},
        {"a placeholder the body lacks", with(args, {{{"placeholder", "@9@"}, {"bytes", 3}}}), "请求正文里的图片占位必须恰好出现一次：@9@"},
        {"a placeholder twice", with(twice, one), "请求正文里的图片占位必须恰好出现一次：@0@"},
        {"a Base64 body", with(base64, one), "请求数据的图片只能写进文字正文"},
        {"no body", with(no_body, one), "请求数据的图片只能写进文字正文"},
        {"a whole body beside the args' body", with(args, whole), "请求数据已有整段正文，args 里不能再有 body"},
        {"a whole body of another length", with(formless, whole, {"abcd"}), "请求数据长度不对"},
        {"a whole body and a mark", with(args, {whole[0], one[0]}, {"abc", "abc"}), "请求数据的 binary 项无效"},
    };
    for (auto& c : cases) {
        ASSERT_FALSE(c.got) << c.what;
        EXPECT_EQ(c.got.error(), c.error) << c.what;
    }
}

TEST(RelayArgs, ACaptureNamedByItsIdIsWrittenFromTheFileTheLinkKeeps) {
    const std::string kept("\x89PNG\x00\x01", 6);
    CaptureFiles captures{[&](std::string_view id) -> CaptureFile {
        return id == "link-1/input" ? std::make_shared<const std::string>(kept) : nullptr;
    }};
    const Json args = {{"url", "http://x/"}, {"method", "POST"}, {"body", R"({"a":"@0@","b":"@1@"})"}};
    auto frame = [&](Json parts, std::vector<std::string> files = {}) {
        return framed_fetch(Json{{"args", args}, {"binary", std::move(parts)}}, files);
    };
    // A capture by id beside bytes that follow: only the bytes are in the body.
    auto ok = http_fetch_args_from_bytes(
        frame({{{"placeholder", "@0@"}, {"capture", "link-1/input"}}, {{"placeholder", "@1@"}, {"bytes", 3}}}, {std::string(3, '\xff')}),
        &captures);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok->body, R"({"a":"iVBORwAB","b":"////"})");
    struct Case {
        const char* what;
        std::string body;
        const CaptureFiles* files;
        std::string error;
    } cases[] = {
        {"a capture the link let go", frame({{{"placeholder", "@0@"}, {"capture", "link-2/input"}}}), &captures, std::string(kCaptureGone)},
        {"no link to read from", frame({{{"placeholder", "@0@"}, {"capture", "link-1/input"}}}), nullptr, std::string(kCaptureGone)},
        {"an id and bytes at once", frame({{{"placeholder", "@0@"}, {"capture", "link-1/input"}, {"bytes", 3}}}, {"abc"}), &captures,
         "请求数据的 binary 项无效"},
        {"an empty id", frame({{{"placeholder", "@0@"}, {"capture", ""}}}), &captures, "请求数据的 binary 项无效"},
        {"an id that is no text", frame({{{"placeholder", "@0@"}, {"capture", 7}}}), &captures, "请求数据的 binary 项无效"},
        {"bytes behind a part that has none", frame({{{"placeholder", "@0@"}, {"capture", "link-1/input"}}}, {"abc"}), &captures,
         "请求数据长度不对"},
    };
    for (auto& c : cases) {
        auto got = http_fetch_args_from_bytes(c.body, c.files);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.error) << c.what;
    }
}

// ---- the images of an answer, kept in the program

// A store as the link's results store answers: ids in order, the files as given.
struct KeptStore {
    std::map<std::string, std::string, std::less<>> files;
    bool full = false;
    CaptureFiles files_api() {
        return CaptureFiles{[this](std::string_view id) -> CaptureFile {
                                auto it = files.find(id);
                                return it == files.end() ? nullptr : std::make_shared<const std::string>(it->second);
                            },
                            [this](std::string_view role, std::string png) -> std::string {
                                if (full) return "";
                                std::string id = "result-" + std::to_string(files.size() + 1) + "/" + std::string(role);
                                files[id] = std::move(png);
                                return id;
                            }};
    }
};

// An image's worth of bytes: a PNG header, then every byte value so that "+" and "/" occur.
std::string answer_png(std::size_t n, char salt) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    for (std::size_t i = 0; out.size() < n; ++i) out.push_back(static_cast<char>((i * 7 + salt) & 0xff));
    return out;
}

TEST(RelayAnswerImages, EachImageOfAServicesAnswerIsKeptOnceAndNamedWhereItStood) {
    const std::string a = answer_png(60000, 1), b = answer_png(60001, 2);
    const std::string a64 = base64_encode_text(a), b64 = base64_encode_text(b);
    std::string slashed;  // "/" written as "\/", as some servers do
    for (char c : b64) slashed += c == '/' ? std::string("\\/") : std::string(1, c);
    const std::string small64 = base64_encode_text(std::string("\x89PNG\r\n\x1a\nsmall", 13));
    struct Case {
        const char* what;
        std::string text;
        // The files kept, in order; the text expected with "@0@", "@1@" for their placeholders.
        std::vector<std::string> kept;
        std::string expected;
    } cases[] = {
        {"an inline image among text parts",
         R"({"candidates":[{"content":{"parts":[{"text":"好的 \"data\": x"},{"inlineData":{"mimeType":"image/png","data":")" + a64 + R"("}}]}}]})",
         {a}, R"({"candidates":[{"content":{"parts":[{"text":"好的 \"data\": x"},{"inlineData":{"mimeType":"image/png","data":"@0@"}}]}}]})"},
        {"two images, escaped slashes, space around the colon",
         R"({"data":[{"b64_json" : ")" + a64 + R"("},{"image_base64":")" + slashed + R"("}]})",
         {a, b}, R"({"data":[{"b64_json" : "@0@"},{"image_base64":"@1@"}]})"},
        {"the same image twice", R"({"data":[{"b64_json":")" + a64 + R"("},{"b64_json":")" + a64 + R"("}]})",
         {a}, R"({"data":[{"b64_json":"@0@"},{"b64_json":"@0@"}]})"},
        {"a small image stays", R"({"data":[{"b64_json":")" + small64 + R"("}]})", {}, ""},
        {"Base64 under another name stays", R"({"text":")" + a64 + R"("})", {}, ""},
        {"an element of a list under an image's name stays", R"({"data":[")" + a64 + R"("]})", {}, ""},
        {"a data address stays", R"({"b64_json":"data:image/png;base64,)" + a64 + R"("})", {}, ""},
        {"line breaks inside stay", R"({"b64_json":")" + a64.substr(0, 40000) + R"(\n)" + a64.substr(40000) + R"("})", {}, ""},
        {"a character outside Base64 stays", R"({"b64_json":")" + a64 + R"(!"})", {}, ""},
        {"a name's text inside a string is no name", R"({"note":"\"b64_json\":\")" + a64 + R"(\""})", {}, ""},
        {"an unterminated string stays", R"({"b64_json":")" + a64, {}, ""},
        {"Base64 without its padding is kept", R"({"b64_json":")" + b64.substr(0, b64.find('=')) + R"("})", {b},
         R"({"b64_json":"@0@"})"},
        {"an \"=\" inside stays", R"({"b64_json":")" + a64.substr(0, 30000) + "=" + a64.substr(30001) + R"("})", {}, ""},
        {"three \"=\" at the end stay", R"({"b64_json":")" + a64 + R"(==="})", {}, ""},
        {"padding after a part of a group stays", R"({"b64_json":")" + a64 + R"(QU="})", {}, ""},
    };
    for (auto& c : cases) {
        KeptStore store;
        std::vector<KeptAnswerImage> kept;
        const std::string out = keep_answer_images(c.text, store.files_api(), kept);
        ASSERT_EQ(kept.size(), c.kept.size()) << c.what;
        std::string expected = c.kept.empty() ? c.text : c.expected;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i].placeholder, std::string(kKeptImagePrefix) + kept[i].id) << c.what;
            EXPECT_EQ(store.files[kept[i].id], c.kept[i]) << c.what << ": file " << i << " is not the image's bytes";
            EXPECT_EQ(kept[i].bytes, c.kept[i].size()) << c.what;
            EXPECT_TRUE(kept[i].png) << c.what;
            const std::string mark = "@" + std::to_string(i) + "@";
            for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark)) expected.replace(at, mark.size(), kept[i].placeholder);
        }
        EXPECT_EQ(out, expected) << c.what;
        EXPECT_EQ(store.files.size(), c.kept.size()) << c.what << ": a file kept that the text does not name";
    }
    // Nowhere to keep, or a store that keeps nothing: the text goes as it came.
    const std::string text = R"({"b64_json":")" + a64 + R"("})";
    std::vector<KeptAnswerImage> none;
    EXPECT_EQ(keep_answer_images(text, CaptureFiles{}, none), text);
    KeptStore full;
    full.full = true;
    EXPECT_EQ(keep_answer_images(text, full.files_api(), none), text);
    EXPECT_TRUE(none.empty());
    // A JPEG is kept too, and said to be no PNG.
    KeptStore store;
    const std::string jpeg = "\xff\xd8\xff" + a.substr(3);
    keep_answer_images(R"({"b64_json":")" + base64_encode_text(jpeg) + R"("})", store.files_api(), none);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_FALSE(none[0].png);
    EXPECT_EQ(store.files[none[0].id], jpeg);
}

// Every byte value, in each place of a group of three.
const std::string kAllBytes = [] {
    std::string s;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
}();
struct Base64Case {
    std::string text;
    std::optional<std::string> bytes;
};
void PrintTo(const Base64Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }
class Base64Reader : public testing::TestWithParam<Base64Case> {};
TEST_P(Base64Reader, DecodesLeniently) { EXPECT_EQ(relay_base64_decode(GetParam().text), GetParam().bytes); }
INSTANTIATE_TEST_SUITE_P(Relay, Base64Reader,
                         testing::Values(Base64Case{"QUJD", "ABC"}, Base64Case{"QUJD=any thing!", "ABC"},
                                         Base64Case{"QUI=", "AB"}, Base64Case{"QQ", "A"}, Base64Case{"Q", ""},
                                         Base64Case{"", ""}, Base64Case{"/+/+", "\xFF\xEF\xFE"},
                                         Base64Case{"QU JD", std::nullopt}, Base64Case{"QUJD\n", std::nullopt},
                                         Base64Case{"QUJD-_", std::nullopt},
                                         // Whole groups, then a group that is not one.
                                         Base64Case{"QUJDREVG", "ABCDEF"}, Base64Case{"QUJDRE=G", "ABCD"},
                                         Base64Case{"QUJDREVGR", "ABCDEF"}, Base64Case{"QUJDREVG!", std::nullopt},
                                         Base64Case{"QUJDR!VG", std::nullopt}, Base64Case{"QUJDREU=", "ABCDE"},
                                         Base64Case{base64_encode_text(kAllBytes), kAllBytes},
                                         Base64Case{base64_encode_text(kAllBytes.substr(1)), kAllBytes.substr(1)}));

TEST(RelayArgs, Base64WriterPads) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode("\xFF\xEF\xFE"), "/+/+");
}

// ---- text decoding

struct DecodeCase {
    std::string content_type;
    std::string hex;
    std::string text;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.content_type << " " << c.hex; }
class BodyText : public testing::TestWithParam<DecodeCase> {};
TEST_P(BodyText, DecodesByLabelAndByteOrderMark) {
    EXPECT_EQ(decode_body_text(GetParam().content_type, from_hex(GetParam().hex)), GetParam().text)
        << GetParam().content_type << " " << GetParam().hex;
}
INSTANTIATE_TEST_SUITE_P(
    Relay, BodyText,
    testing::Values(DecodeCase{"text/plain; charset=GBK", "c4e3bac3", "你好"},
                    DecodeCase{"text/plain;charset=\"gb2312\"", "c4e3bac3", "你好"},
                    DecodeCase{"text/plain; charset=\" GBK \"", "c4e3bac3", "你好"},
                    DecodeCase{"text/plain", "e4bda0e5a5bd", "你好"}, DecodeCase{"", "e4bda0e5a5bd", "你好"},
                    DecodeCase{"text/plain; charset=no-such-label", "e4bda0", "你"},
                    DecodeCase{"not a media type; charset=GBK", "e4bda0", "你"},
                    // A byte-order mark wins over the label and is removed.
                    DecodeCase{"text/plain; charset=GBK", "fffe604f7d59", "你好"},
                    DecodeCase{"text/plain; charset=GBK", "feff4f60597d", "你好"},
                    DecodeCase{"text/plain; charset=GBK", "efbbbfe4bda0", "你"},
                    DecodeCase{"text/plain; charset=utf-16be", "4f60597d", "你好"},
                    DecodeCase{"text/plain; charset=utf-16", "604f7d59", "你好"},
                    // Invalid bytes become U+FFFD; a cut-off sequence is one replacement.
                    DecodeCase{"text/plain", "61ff62", "a\xEF\xBF\xBD" "b"},
                    // Runs of ASCII longer than a word, broken by a character and a bad byte.
                    DecodeCase{"text/plain", "6162636465666768696a6b6c6d6e6f7071e4bda072737475767778797aff3031323334353637",
                               "abcdefghijklmnopq你rstuvwxyz\xEF\xBF\xBD" "01234567"},
                    DecodeCase{"text/plain", "e4bd61", "\xEF\xBF\xBD" "a"},
                    DecodeCase{"text/plain", "eda080", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    DecodeCase{"text/plain; charset=gbk", "c4e3ff", "你\xEF\xBF\xBD"},
                    DecodeCase{"text/plain; charset=utf-16le", "fffe410042", "A\xEF\xBF\xBD"},
                    DecodeCase{"text/plain; charset=utf-16le", "00d84100", "\xEF\xBF\xBD" "A"},
                    DecodeCase{"text/plain; charset=iso-8859-1", "80e9", "€é"},
                    DecodeCase{"text/plain; charset=Shift_JIS", "82a0", "あ"},
                    DecodeCase{"text/plain; charset=big5", "a4a4", "中"},
                    DecodeCase{"text/plain; charset=euc-kr", "b0a1", "가"},
                    DecodeCase{"text/plain; charset=koi8-r", "c1", "а"},
                    DecodeCase{"text/plain; charset=iso-2022-kr", "41", "\xEF\xBF\xBD"}));

TEST(RelayText, LabelsAreMatchedCaseInsensitivelyWithoutSurroundingSpace) {
    EXPECT_EQ(whatwg_encoding_for_label(" \tGB2312 \n"), "GBK");
    EXPECT_EQ(whatwg_encoding_for_label("latin1"), "windows-1252");
    EXPECT_EQ(whatwg_encoding_for_label("UTF8"), "UTF-8");
    EXPECT_EQ(whatwg_encoding_for_label("x-user-defined"), "x-user-defined");
    EXPECT_FALSE(whatwg_encoding_for_label("utf-7"));
    EXPECT_FALSE(whatwg_encoding_for_label("gb 2312"));
}

// The Latin words of a message a user reads, with the server's own name taken out: any word
// left is a system text in English (libcurl's "Could not resolve host", "Connection refused").
// Only the protocols' names may stand in a Chinese sentence.
std::vector<std::string> english_words(std::string text, std::string_view host) {
    if (!host.empty())
        for (std::size_t at; (at = text.find(host)) != std::string::npos;) text.erase(at, host.size());
    static const std::set<std::string> kNames = {"http", "https", "HTTP", "TLS"};
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        if (word.size() >= 2 && !kNames.count(word)) out.push_back(word);
        word.clear();
    };
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) word.push_back(c);
        else flush();
    }
    flush();
    return out;
}

TEST(RelayText, EveryClientFailureIsSaidInChinese) {
    for (int code = CURLE_OK + 1; code < CURL_LAST; ++code) {
        std::string detail = curl_failure_detail(static_cast<CURLcode>(code), "api.example.com");
        EXPECT_FALSE(detail.empty()) << code;
        EXPECT_EQ(english_words(detail, "api.example.com"), std::vector<std::string>{})
            << "curl code " << code << " reads to the user as: " << detail;
    }
    EXPECT_NE(curl_failure_detail(CURLE_COULDNT_RESOLVE_HOST, "api.example.com").find("「api.example.com」"), std::string::npos)
        << "the user is told which server could not be found";
}

// ---- exchanges with real servers

class RelayExchange : public testing::Test {
protected:
    RelayExchange() : app_(AppIdentity{}, std::make_unique<platform::FakeEventLoop>()) {
        state_ = std::make_shared<HttpState>();
        app_.states().add(state_, "HttpState");
        register_relay_commands(app_.commands());
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"})
            ::unsetenv(v);
    }

    // Sends http_fetch and waits for its answer.
    Outcome fetch(Json args, std::chrono::milliseconds limit = 30s) {
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(app_, test::make_request("http_fetch", Json{{"args", std::move(args)}}, "main",
                                                  "lumivander://localhost/ui.html", &sink));
        return sink->wait(limit);
    }
    // Sends http_fetch without waiting.
    std::shared_ptr<test::CaptureSink> start(Json args) {
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(app_, test::make_request("http_fetch", Json{{"args", std::move(args)}}, "main",
                                                  "lumivander://localhost/ui.html", &sink));
        return sink;
    }
    Json cancel(const std::string& id) {
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(app_, test::make_request("http_cancel", Json{{"requestId", id}}, "main",
                                                  "lumivander://localhost/ui.html", &sink));
        return test::outcome_json(sink->wait());
    }
    Json stats() {
        auto r = run_http_fetch(*state_, *parse_http_fetch_args(Json{{"url", peer_.url("/stats")}}));
        EXPECT_TRUE(r) << r.error();
        return r ? parse_json((*r)["body"].get<std::string>()) : Json();
    }
    // Waits until the peer has seen a request for `path`.
    bool wait_for_path(const std::string& path, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            Json seen = stats();
            for (auto& p : seen["paths"])
                if (p == path) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    static std::string rejection(const Outcome& o) {
        if (o.kind != Outcome::Kind::Reject) return "(resolved: " + o.body + ")";
        return test::outcome_json(o).get<std::string>();
    }
    static Json resolved(const Outcome& o) {
        EXPECT_EQ(o.kind, Outcome::Kind::Json) << o.body;
        return test::outcome_json(o);
    }

    test::TempHome home_;
    test::HttpPeer peer_;
    App app_;
    std::shared_ptr<HttpState> state_;
};

Json echo_of(const Json& reply) { return parse_json(reply["body"].get<std::string>()); }

std::optional<std::string> echoed_header(const Json& echo, std::string_view name) {
    std::optional<std::string> found;
    for (auto& h : echo["headers"])
        if (ascii_lower(h[0].get<std::string>()) == name) {
            if (found) return "(twice)";
            found = h[1].get<std::string>();
        }
    return found;
}

TEST_F(RelayExchange, RelaysMethodHeadersAndBodyAsGivenWithoutAddingAny) {
    std::string body(3000, 'k');  // long enough that a client might add a 100-continue wait
    auto o = fetch({{"url", peer_.url("/echo?q=1")}, {"method", "post"}, {"headers", {{"X-Trace", "t-1"}}}, {"body", body}});
    Json reply = resolved(o);
    EXPECT_EQ(reply["status"], 200);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["url"], peer_.url("/echo?q=1"));
    EXPECT_EQ(reply["bodyEncoding"], "text");
    EXPECT_TRUE(reply["elapsedMs"].is_number_unsigned());
    EXPECT_EQ(reply["headers"]["content-type"], "application/json");
    Json echo = echo_of(reply);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["path"], "/echo?q=1");
    EXPECT_EQ(*relay_base64_decode(echo["body"].get<std::string>()), body);
    EXPECT_EQ(echoed_header(echo, "x-trace"), "t-1");
    EXPECT_EQ(echoed_header(echo, "accept"), "*/*");
    EXPECT_EQ(echoed_header(echo, "content-type"), std::nullopt);
    EXPECT_EQ(echoed_header(echo, "accept-encoding"), std::nullopt);
    EXPECT_EQ(echoed_header(echo, "expect"), std::nullopt);
    EXPECT_EQ(echoed_header(echo, "cookie"), std::nullopt);
}

TEST_F(RelayExchange, TheByteFormSendsTheBodyWithItsImagesWrittenIn) {
    const std::string png(300000, '\x7f');  // a capture's worth of bytes in one file
    const Json args = {{"url", peer_.url("/echo")}, {"method", "POST"}, {"body", R"({"img":"@k4-0@"})"}};
    std::shared_ptr<test::CaptureSink> sink;
    Request r = test::make_request("http_fetch", Json(), "main", "lumivander://localhost/ui.html", &sink);
    r.raw_body = true;
    r.raw = framed_fetch(Json{{"args", args}, {"binary", {{{"placeholder", "@k4-0@"}, {"bytes", png.size()}}}}}, {png});
    dispatch_request(app_, std::move(r));
    Json echo = echo_of(resolved(sink->wait(30s)));
    EXPECT_EQ(*relay_base64_decode(echo["body"].get<std::string>()), R"({"img":")" + base64_encode_text(png) + R"("})");

    Request bad = test::make_request("http_fetch", Json(), "main", "lumivander://localhost/ui.html", &sink);
    bad.raw_body = true;
    bad.raw = "\x01";
    dispatch_request(app_, std::move(bad));
    EXPECT_EQ(rejection(sink->wait(30s)), "命令 http_fetch 的参数 args 无效：请求数据不完整");
}

// Asked to keep them, the relay answers a service's images as files by id; the rest of the
// answer, a failed answer and an answer not asked for are the service's text as it came.
TEST_F(RelayExchange, TheImagesOfAJsonAnswerAreKeptWhenAsked) {
    KeptStore store;
    app_.services().add(std::make_shared<CaptureFiles>(store.files_api()), "CaptureFiles");
    const std::string png = answer_png(300000, 3);
    const std::string answer = R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":")" + base64_encode_text(png) + R"(","mimeType":"image/png"}}]}}]})";
    const Json args = {{"url", peer_.url("/reflect")}, {"method", "POST"}, {"body", answer}, {"keepImages", true}};
    Json reply = resolved(fetch(args));
    ASSERT_TRUE(reply.contains("keptImages")) << reply.dump().substr(0, 300);
    ASSERT_EQ(reply["keptImages"].size(), 1u);
    const Json k = reply["keptImages"][0];
    EXPECT_EQ(k["bytes"], png.size());
    EXPECT_EQ(k["png"], true);
    EXPECT_EQ(store.files[k["id"].get<std::string>()], png);
    EXPECT_EQ(reply["body"], R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":")" + k["placeholder"].get<std::string>() + R"(","mimeType":"image/png"}}]}}]})");

    const std::size_t files = store.files.size();
    Json plain = args;
    plain.erase("keepImages");
    Json failed = args;
    failed["url"] = peer_.url("/reflect?status=500");
    for (const Json& a : {plain, failed}) {
        Json r = resolved(fetch(a));
        EXPECT_EQ(r["body"], answer) << a["url"];
        EXPECT_FALSE(r.contains("keptImages")) << a["url"];
    }
    EXPECT_EQ(store.files.size(), files) << "a file was kept for an answer that did not ask for it";
    // The byte form carries the wish as well.
    std::shared_ptr<test::CaptureSink> sink;
    Request r = test::make_request("http_fetch", Json(), "main", "lumivander://localhost/ui.html", &sink);
    r.raw_body = true;
    r.raw = framed_fetch(Json{{"args", args}, {"binary", Json::array()}}, {});
    dispatch_request(app_, std::move(r));
    Json framed = resolved(sink->wait(30s));
    ASSERT_EQ(framed["keptImages"].size(), 1u);
    EXPECT_EQ(store.files[framed["keptImages"][0]["id"].get<std::string>()], png);
    EXPECT_THAT(rejection(fetch({{"url", peer_.url("/reflect")}, {"keepImages", "yes"}})), testing::HasSubstr("keepImages 需要布尔值"));
}

// An answer that names its images by address: the page downloads each through the relay, and
// asked to keep them, the relay keeps an image's bytes as they came and answers its id. What
// is no image, a failed download and a download not asked for come as Base64 as before.
TEST_F(RelayExchange, ADownloadedImageIsKeptAsItsBytesWhenAsked) {
    KeptStore store;
    app_.services().add(std::make_shared<CaptureFiles>(store.files_api()), "CaptureFiles");
    const std::string png = answer_png(300000, 5);
    const std::string jpeg = "\xff\xd8\xff\xe0" + answer_png(4000, 9).substr(4);
    const std::string webp = "RIFF" + std::string(4, '\0') + "WEBPVP8 " + std::string(64, 'w');
    const std::string page = "<html><body>图片不在了</body></html>";
    struct Case {
        std::string what, bytes, type;
        int status = 200;
        bool asked = true, kept = false, png = false;
    };
    const Case cases[] = {
        {"a PNG", png, "image/png", 200, true, true, true},
        {"a JPEG", jpeg, "image/jpeg", 200, true, true, false},
        {"a WebP served as bytes", webp, "application/octet-stream", 200, true, true, false},
        {"a GIF", "GIF89a" + std::string(40, '\x01'), "image/gif", 200, true, true, false},
        {"an error page under an image's type", page, "image/png", 200, true, false, false},
        {"an empty body", "", "image/png", 200, true, false, false},
        {"a PNG under a 404", png, "image/png", 404, true, false, false},
        {"a PNG not asked to be kept", png, "image/png", 200, false, false, false},
    };
    for (const Case& c : cases) {
        const std::size_t before = store.files.size();
        // The peer answers the bytes it is sent; the relay sends a GET's body under its name.
        Json args = {{"url", peer_.url("/reflect?status=" + std::to_string(c.status) + "&ct=" + c.type)},
                     {"body", base64_encode_text(c.bytes)}, {"bodyEncoding", "base64"}, {"responseType", "base64"}, {"direct", true}};
        if (c.asked) args["keepImages"] = true;
        Json reply = resolved(fetch(args));
        EXPECT_EQ(reply["status"], c.status) << c.what;
        EXPECT_EQ(reply["bodyEncoding"], "base64") << c.what;
        EXPECT_EQ(reply["headers"]["content-type"], c.type) << c.what << ": the image's type is the page's to read as before";
        if (!c.kept) {
            EXPECT_EQ(reply["body"], base64_encode_text(c.bytes)) << c.what;
            EXPECT_FALSE(reply.contains("keptImages")) << c.what;
            EXPECT_EQ(store.files.size(), before) << c.what << ": a file was kept";
            continue;
        }
        ASSERT_TRUE(reply.contains("keptImages")) << c.what << ": " << reply.dump().substr(0, 300);
        ASSERT_EQ(reply["keptImages"].size(), 1u) << c.what;
        const Json k = reply["keptImages"][0];
        EXPECT_EQ(reply["body"], k["placeholder"]) << c.what << ": the body is not the placeholder of the file";
        EXPECT_EQ(k["placeholder"], std::string(kKeptImagePrefix) + k["id"].get<std::string>()) << c.what;
        EXPECT_EQ(k["bytes"], c.bytes.size()) << c.what;
        EXPECT_EQ(k["png"], c.png) << c.what;
        EXPECT_EQ(store.files[k["id"].get<std::string>()], c.bytes) << c.what << ": the file is not the downloaded bytes";
        EXPECT_EQ(store.files.size(), before + 1) << c.what;
    }

    // A store that keeps nothing: the image comes as Base64 as before.
    store.full = true;
    Json full = resolved(fetch({{"url", peer_.url("/reflect?ct=image/png")}, {"body", base64_encode_text(png)}, {"bodyEncoding", "base64"},
                                {"responseType", "base64"}, {"keepImages", true}}));
    EXPECT_EQ(full["body"], base64_encode_text(png));
    EXPECT_FALSE(full.contains("keptImages"));
}

TEST_F(RelayExchange, ADownloadCancelledAfterItsBodyWasReadKeepsNothing) {
    KeptStore store;
    RelayOptions options;
    const CaptureFiles files = store.files_api();
    options.files = &files;
    options.after_body = [&] { cancel_http_request(*state_, "late-image"); };
    auto args = parse_http_fetch_args(Json{{"url", peer_.url("/png")}, {"requestId", "late-image"}, {"responseType", "base64"}, {"keepImages", true}});
    ASSERT_TRUE(args) << args.error();
    auto r = run_http_fetch(*state_, *args, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "已取消");
    EXPECT_TRUE(store.files.empty()) << "a cancelled download left a file no page will let go";
    // The same download not cancelled is kept: the file above was missing for the cancel alone.
    options.after_body = nullptr;
    auto again = run_http_fetch(*state_, *args, options);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(store.files.size(), 1u);
}

TEST_F(RelayExchange, CallerHeadersReplaceDefaultsAndEmptyValuesAreSent) {
    Json echo = echo_of(resolved(fetch({{"url", peer_.url("/echo")},
                                        {"headers", {{"Accept", "image/png"}, {"Content-Type", "text/x-k4"}, {"X-Empty", ""}}},
                                        {"body", "b"}, {"method", "PUT"}})));
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echoed_header(echo, "accept"), "image/png");
    EXPECT_EQ(echoed_header(echo, "content-type"), "text/x-k4");
    EXPECT_EQ(echoed_header(echo, "x-empty"), "");
}

TEST_F(RelayExchange, MethodsAreSentAsMapped) {
    const std::pair<const char*, const char*> cases[] = {
        {"patch", "GET"}, {"OPTIONS", "GET"}, {"delete", "DELETE"}, {"put", "PUT"}, {"get", "GET"}};
    for (auto& [given, sent] : cases) EXPECT_EQ(echo_of(resolved(fetch({{"url", peer_.url("/echo")}, {"method", given}})))["method"], sent) << given;
    Json head = resolved(fetch({{"url", peer_.url("/echo")}, {"method", "head"}}));
    EXPECT_EQ(head["status"], 200);
    EXPECT_EQ(head["body"], "");
}

TEST_F(RelayExchange, Base64BodiesBothWays) {
    Json echo = echo_of(resolved(fetch({{"url", peer_.url("/echo")}, {"method", "POST"}, {"bodyEncoding", "base64"},
                                        {"body", "AAEC/w==trailing text is ignored"}})));
    EXPECT_EQ(echo["body"], "AAEC/w==");
    // Two characters send one byte: the leftover bits are dropped.
    echo = echo_of(resolved(fetch({{"url", peer_.url("/echo")}, {"method", "POST"}, {"bodyEncoding", "base64"}, {"body", "QQ"}})));
    EXPECT_EQ(echo["body"], "QQ==");
    // Not exactly "base64": the text is sent as it is.
    echo = echo_of(resolved(fetch({{"url", peer_.url("/echo")}, {"method", "POST"}, {"bodyEncoding", "Base64"}, {"body", "QQ"}})));
    EXPECT_EQ(echo["body"], "UVE=");

    Json png = resolved(fetch({{"url", peer_.url("/png")}, {"responseType", "base64"}}));
    EXPECT_EQ(png["bodyEncoding"], "base64");
    std::string expected = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 256; ++i) expected.push_back(static_cast<char>(i));
    for (int i = 0; i < 8; ++i) expected.append(std::string("\x00\xff", 2));
    EXPECT_EQ(*relay_base64_decode(png["body"].get<std::string>()), expected);
}

TEST_F(RelayExchange, InvalidBase64BodyIsRefusedAndNothingIsSent) {
    int before = stats()["requests"];
    auto o = fetch({{"url", peer_.url("/echo")}, {"method", "POST"}, {"bodyEncoding", "base64"}, {"body", "QU JD"}});
    EXPECT_EQ(rejection(o), "HTTP 请求正文不是有效 Base64");
    EXPECT_EQ(stats()["requests"], before);
}

TEST_F(RelayExchange, ErrorStatusesResolveWithTheServersBody) {
    Json reply = resolved(fetch({{"url", peer_.url("/status/404")}}));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["status"], 404);
    EXPECT_EQ(reply["body"], "status 404");
    reply = resolved(fetch({{"url", peer_.url("/status/503")}, {"method", "POST"}, {"body", "x"}}));
    EXPECT_EQ(reply["status"], 503);
    EXPECT_EQ(reply["ok"], false);
}

TEST_F(RelayExchange, ResponseHeadersAreFoldedLowerCaseLastValueWinsAndUnsafeValuesDropped) {
    Json h = resolved(fetch({{"url", peer_.url("/headers")}}))["headers"];
    EXPECT_EQ(h["set-cookie"], "b=2");
    EXPECT_EQ(h["x-mixed-case"], "Yes");
    EXPECT_EQ(h["x-tab"], "a\tb");
    EXPECT_EQ(h["x-dup"], "good");
    EXPECT_FALSE(h.contains("x-latin"));
    EXPECT_FALSE(h.contains("X-Mixed-Case"));
}

TEST_F(RelayExchange, TextBodiesAreDecodedByTheResponseCharset) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"text/plain; charset=GBK", "c4e3bac3", "你好"},
        {nullptr, "e4bda0e5a5bd", "你好"},
        {"text/plain", "e4bda0e5a5bd", "你好"},
        {"text/plain; charset=GBK", "fffe604f7d59", "你好"},
        {"text/plain", "61ff62", "a\xEF\xBF\xBD" "b"},
    };
    for (auto& [ct, hex, text] : cases) {
        std::string url = peer_.url(std::string("/text?hex=") + hex);
        if (ct) {
            std::string q = ct;
            for (std::size_t p; (p = q.find(' ')) != std::string::npos;) q.replace(p, 1, "%20");
            for (std::size_t p; (p = q.find(';')) != std::string::npos;) q.replace(p, 1, "%3B");
            url += "&ct=" + q;
        }
        EXPECT_EQ(resolved(fetch({{"url", url}}))["body"], text) << url;
    }
}

TEST_F(RelayExchange, FailuresCarryTheirLabel) {
    int closed_port;
    {
        test::HttpPeer gone;
        closed_port = gone.port();
    }
    std::this_thread::sleep_for(100ms);
    const std::pair<Json, std::string> cases[] = {
        {{{"url", "ftp://127.0.0.1/file"}}, "网络错误: "},
        {{{"url", "127.0.0.1/no-scheme"}}, "网络错误: "},
        {{{"url", "http://"}}, "网络错误: "},
        {{{"url", peer_.url("/echo")}, {"headers", {{"Bad Name", "v"}}}}, "网络错误: "},
        {{{"url", peer_.url("/echo")}, {"headers", {{"X-Split", "a\r\nX-Injected: 1"}}}}, "网络错误: "},
        {{{"url", peer_.url("/redirect/6")}}, "网络错误: "},
        {{{"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/"}}, "连不上服务器: "},
        {{{"url", peer_.url("/reset")}}, "请求本身有问题: "},
        {{{"url", peer_.url("/slow-body?bytes=100&delay=0.1")}, {"timeoutMs", 1000}}, "读取响应失败: "},
        {{{"url", "http://k4-no-such-host.invalid/"}, {"direct", true}}, "连不上服务器: 找不到「k4-no-such-host.invalid」"},
        {{{"url", peer_.url("/echo", "https")}, {"direct", true}}, "连不上服务器: "},
    };
    for (auto& [args, label] : cases) {
        std::string text = rejection(fetch(args));
        EXPECT_TRUE(text.starts_with(label)) << args.dump() << " → " << text;
        EXPECT_GT(text.size(), label.size()) << "the client's description follows the label";
        std::string host = args["url"].get<std::string>();
        host = host.substr(host.find("//") == std::string::npos ? 0 : host.find("//") + 2);
        host = host.substr(0, host.find_first_of(":/"));
        // The caller's own header names are its words, not the system's.
        std::string said = text;
        if (args.contains("headers"))
            for (auto& [name, value] : args["headers"].items())
                for (std::size_t at; (at = said.find(name)) != std::string::npos;) said.erase(at, name.size());
        EXPECT_EQ(english_words(said, host), std::vector<std::string>{}) << args.dump() << " reads to the user as: " << text;
    }
    Json seen = stats();
    ASSERT_FALSE(seen["paths"].empty());
    for (auto& p : seen["paths"]) EXPECT_NE(p, "/echo") << "a request with an unsendable header went out";
    EXPECT_EQ(resolved(fetch({{"url", peer_.url("/redirect/5")}}))["body"], "landed");
}

TEST_F(RelayExchange, AServerThatNeverAnswersTimesOutAtTheLimit) {
    auto begin = std::chrono::steady_clock::now();
    std::string text = rejection(fetch({{"url", peer_.url("/stall")}, {"timeoutMs", 500}}));
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(text.starts_with("超时: ")) << text;
    EXPECT_GE(took, 900ms) << "a limit under one second counts as one second";
    EXPECT_LT(took, 10s);
}

TEST_F(RelayExchange, CancelBeforeStartEndsTheNextRequestWithThatIdOnly) {
    EXPECT_EQ(cancel("early"), (Json{{"ok", true}, {"requestId", "early"}}));
    EXPECT_EQ(rejection(fetch({{"url", peer_.url("/echo")}, {"requestId", "early"}})), "已取消");
    Json seen = stats();
    for (auto& p : seen["paths"]) EXPECT_NE(p, "/echo") << "a cancelled request went out";
    EXPECT_EQ(resolved(fetch({{"url", peer_.url("/echo")}, {"requestId", "early"}}))["status"], 200);
}

TEST_F(RelayExchange, ABlankIdIsNoIdAndCannotBeCancelled) {
    cancel("   ");
    EXPECT_EQ(resolved(fetch({{"url", peer_.url("/echo")}, {"requestId", "   "}}))["status"], 200);
}

TEST_F(RelayExchange, CancelMarksForIdsThatNeverArriveExpire) {
    cancel("stale");
    // Age the mark past its lifetime.
    state_->cancelled_ids->lock()->marked_at_ms["stale"] = monotonic_ms() - kCancelMarkLifetimeMs - 1;
    EXPECT_EQ(resolved(fetch({{"url", peer_.url("/echo")}, {"requestId", "stale"}}))["status"], 200);
    cancel("old");
    state_->cancelled_ids->lock()->marked_at_ms["old"] = monotonic_ms() - kCancelMarkLifetimeMs - 1;
    cancel("new");
    auto marks = state_->cancelled_ids->lock();
    EXPECT_FALSE(marks->marked_at_ms.contains("old")) << "expired marks are dropped when new ones come";
    EXPECT_TRUE(marks->marked_at_ms.contains("new"));
}

TEST_F(RelayExchange, CancelDuringASlowBodyEndsAtOnceAndClosesTheTransfer) {
    auto sink = start({{"url", peer_.url("/slow-body?bytes=600&delay=0.05")}, {"requestId", "slow"}});
    ASSERT_TRUE(wait_for_path("/slow-body"));
    std::this_thread::sleep_for(200ms);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(cancel("slow")["ok"], true);
    EXPECT_EQ(rejection(sink->wait(10s)), "已取消");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    // The server notices the closed connection: nothing keeps transferring.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (stats()["aborted"] != 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stats()["aborted"], 1);
    EXPECT_TRUE(state_->live_requests->lock()->empty());
    EXPECT_TRUE(state_->cancelled_ids->lock()->marked_at_ms.empty());
}

TEST_F(RelayExchange, CancelWhileWaitingForTheHeadEndsAtOnce) {
    auto sink = start({{"url", peer_.url("/stall")}, {"requestId", "head"}});
    ASSERT_TRUE(wait_for_path("/stall"));
    cancel("head");
    EXPECT_EQ(rejection(sink->wait(5s)), "已取消");
}

TEST_F(RelayExchange, ANewRequestWithALiveIdCancelsTheOlderOneAndRunsItself) {
    auto older = start({{"url", peer_.url("/slow-body?bytes=600&delay=0.05")}, {"requestId", "same"}});
    ASSERT_TRUE(wait_for_path("/slow-body"));
    // Outlives the older one's end, which must not take the newer one's registration along.
    auto newer = start({{"url", peer_.url("/slow-body?bytes=5&delay=0.2")}, {"requestId", "same"}});
    EXPECT_EQ(rejection(older->wait(10s)), "已取消");
    Json reply = resolved(newer->wait(10s));
    EXPECT_EQ(reply["body"], "xxxxx");
}

TEST_F(RelayExchange, ACancelAfterTheBodyWasReadStillCancels) {
    RelayOptions options;
    options.after_body = [&] { cancel_http_request(*state_, "late"); };
    auto args = parse_http_fetch_args(Json{{"url", peer_.url("/echo")}, {"requestId", "late"}});
    auto r = run_http_fetch(*state_, *args, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "已取消");
    EXPECT_TRUE(state_->cancelled_ids->lock()->marked_at_ms.empty());
}

TEST_F(RelayExchange, LogLinesNameMethodHostAndStatusButNoCredentials) {
    clear_log_ring();
    Json headers = {{"Authorization", "Bearer sk-k4-secret-bearer"}, {"X-Api-Key", "k4-secret-api-key"},
                    {"Cookie", "session=k4-secret-cookie"}};
    resolved(fetch({{"url", peer_.url("/echo?key=k4-secret-query")}, {"headers", headers}, {"method", "POST"},
                    {"body", "k4-secret-body"}}));
    rejection(fetch({{"url", "http://127.0.0.1:1/?key=k4-secret-query"}, {"headers", headers}}));
    rejection(fetch({{"url", peer_.url("/echo?key=k4-secret-query")}, {"headers", {{"X-Api-Key", "k4-secret\r\nx"}}}}));
    std::string log = recent_log_lines();
    EXPECT_NE(log.find("http_fetch POST 127.0.0.1 200"), std::string::npos) << log;
    EXPECT_NE(log.find("连不上服务器"), std::string::npos) << log;
    EXPECT_NE(log.find("curl 7 "), std::string::npos) << "the client's own words go to the log: " << log;
    EXPECT_EQ(log.find("k4-secret"), std::string::npos) << log;
}

TEST_F(RelayExchange, ProxiesComeFromTheEnvironmentUnlessDirect) {
    const std::string target = "http://k4-proxy-probe.invalid/echo";
    for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
        ::setenv(var, ("http://127.0.0.1:" + std::to_string(peer_.port())).c_str(), 1);
        Json via = echo_of(resolved(fetch({{"url", target}})));
        EXPECT_EQ(via["proxied"], true) << var;
        EXPECT_EQ(via["target"], target) << var;
        EXPECT_TRUE(rejection(fetch({{"url", target}, {"direct", true}})).starts_with("连不上服务器: ")) << var;
        ::setenv("NO_PROXY", "k4-proxy-probe.invalid", 1);
        EXPECT_TRUE(rejection(fetch({{"url", target}})).starts_with("连不上服务器: ")) << var << " with NO_PROXY";
        ::unsetenv("NO_PROXY");
        ::unsetenv(var);
    }
}

TEST(RelayTls, VerifiesTheServerAgainstTheTrustedAuthorities) {
    test::TempHome home;
    std::string dir = (home.path() / "tls").string();
    std::filesystem::create_directories(dir);
    test::HttpPeer peer(dir);
    HttpState state;
    RelayOptions trusted;
    trusted.ca_file = dir + "/ca.pem";
    for (std::string host : {"127.0.0.1", "localhost"}) {
        std::string url = "https://" + host + ":" + std::to_string(peer.port()) + "/echo";
        auto r = run_http_fetch(state, *parse_http_fetch_args(Json{{"url", url}, {"direct", true}}), trusted);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["status"], 200);
        EXPECT_EQ(parse_json((*r)["body"].get<std::string>())["method"], "GET");
    }
    // The system store does not know the test authority.
    auto r = run_http_fetch(state, *parse_http_fetch_args(Json{{"url", peer.url("/echo", "https")}, {"direct", true}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("连不上服务器: ")) << r.error();
}

TEST_F(RelayExchange, HttpCancelAlwaysAnswersOk) {
    EXPECT_EQ(cancel("nothing-live"), (Json{{"ok", true}, {"requestId", "nothing-live"}}));
    std::shared_ptr<test::CaptureSink> sink;
    dispatch_request(app_, test::make_request("http_cancel", Json::object(), "main", "lumivander://localhost/ui.html", &sink));
    EXPECT_EQ(sink->wait().kind, Outcome::Kind::Reject) << "requestId is required";
}

TEST_F(RelayExchange, MalformedArgsRejectWithTheArgumentError) {
    std::string text = rejection(fetch({{"url", peer_.url("/echo")}, {"timeoutMs", 1500.5}}));
    EXPECT_TRUE(text.starts_with("命令 http_fetch 的参数 args")) << text;
    std::shared_ptr<test::CaptureSink> sink;
    dispatch_request(app_, test::make_request("http_fetch", Json{{"args", "http://x/"}}, "main",
                                              "lumivander://localhost/ui.html", &sink));
    EXPECT_EQ(sink->wait().kind, Outcome::Kind::Reject);
}


// Public-only requests: the model's addresses must not reach loopback, private or link-local
// services, neither directly, through a name, nor through a redirect.
bool public_address(const char* ip, std::uint16_t port = 80, std::uint16_t open_port = 0) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, ip, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return relay_address_is_public(&v4, sizeof v4, open_port);
    }
    EXPECT_EQ(inet_pton(AF_INET6, ip, &v6.sin6_addr), 1) << ip;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return relay_address_is_public(&v6, sizeof v6, open_port);
}

TEST(RelayPublicOnly, AddressRules) {
    for (const char* ip : {"127.0.0.1", "127.9.9.9", "0.0.0.0", "10.0.0.1", "100.64.0.1", "100.127.255.255", "169.254.169.254",
                           "172.16.0.1", "172.31.255.255", "192.168.1.1", "224.0.0.1", "255.255.255.255", "::", "::1",
                           "fe80::1", "fc00::1", "fd12::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::ffff:169.254.169.254"})
        EXPECT_FALSE(public_address(ip)) << ip;
    for (const char* ip : {"8.8.8.8", "100.63.255.255", "100.128.0.1", "172.15.0.1", "172.32.0.1", "192.169.0.1", "2606:4700::1111",
                           "::ffff:8.8.8.8"})
        EXPECT_TRUE(public_address(ip)) << ip;
    EXPECT_TRUE(public_address("127.0.0.1", 40000, 40000));
    EXPECT_TRUE(public_address("::1", 40000, 40000));
    EXPECT_FALSE(public_address("127.0.0.1", 40001, 40000));
    EXPECT_FALSE(public_address("10.0.0.1", 40000, 40000));
}

// The special-purpose blocks of both families, their edges, and the IPv6 forms that carry an
// IPv4 address (IPv4-mapped, NAT64, 6to4, Teredo), judged by that address.
struct AddressCase {
    const char* ip;
    bool is_public;
    std::uint16_t port = 80;
    std::uint16_t open_port = 0;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.ip << " port " << c.port << " open " << c.open_port; }
class PublicAddressTable : public testing::TestWithParam<AddressCase> {};
TEST_P(PublicAddressTable, OnlyGloballyReachableAddressesPass) {
    const AddressCase& c = GetParam();
    EXPECT_EQ(public_address(c.ip, c.port, c.open_port), c.is_public)
        << c.ip << (c.is_public ? " was refused although it is public" : " let a public-only request reach a non-public address");
}
INSTANTIATE_TEST_SUITE_P(
    RelayPublicOnly, PublicAddressTable,
    testing::Values(
        // IPv4 blocks that are not globally reachable, at their edges.
        AddressCase{"0.255.255.255", false}, AddressCase{"192.0.0.1", false}, AddressCase{"192.0.0.8", false},
        AddressCase{"192.0.0.170", false}, AddressCase{"192.0.0.255", false}, AddressCase{"192.0.2.1", false},
        AddressCase{"192.88.99.1", false}, AddressCase{"198.18.0.0", false}, AddressCase{"198.19.255.255", false},
        AddressCase{"198.51.100.7", false}, AddressCase{"203.0.113.9", false}, AddressCase{"239.255.255.255", false},
        AddressCase{"240.0.0.1", false}, AddressCase{"255.255.255.255", false},
        // Globally reachable blocks and the neighbours of the others.
        AddressCase{"192.0.0.9", true}, AddressCase{"192.0.0.10", true}, AddressCase{"192.0.1.1", true},
        AddressCase{"192.31.196.1", true}, AddressCase{"192.52.193.1", true}, AddressCase{"192.175.48.1", true},
        AddressCase{"198.17.255.255", true}, AddressCase{"198.20.0.1", true}, AddressCase{"198.51.99.1", true},
        AddressCase{"203.0.112.1", true}, AddressCase{"223.255.255.255", true}, AddressCase{"1.1.1.1", true},
        // IPv6 outside global unicast.
        AddressCase{"::a00:1", false}, AddressCase{"100::1", false}, AddressCase{"fec0::1", false},
        AddressCase{"feff::1", false}, AddressCase{"5f00::1", false}, AddressCase{"4000::1", false},
        // IPv6 special blocks inside global unicast, with their exceptions.
        AddressCase{"2001:db8::1", false}, AddressCase{"2001:2::1", false}, AddressCase{"2001:10::1", false},
        AddressCase{"2001:100::1", false}, AddressCase{"2001:1ff:ffff::1", false}, AddressCase{"2001:1::4", false},
        AddressCase{"3fff::1", false}, AddressCase{"3fff:fff:ffff::1", false},
        AddressCase{"2001:1::1", true}, AddressCase{"2001:1::2", true}, AddressCase{"2001:3::1", true},
        AddressCase{"2001:4:112::1", true}, AddressCase{"2001:20::1", true}, AddressCase{"2001:200::1", true},
        AddressCase{"2620:4f:8000::1", true}, AddressCase{"2001:4860:4860::8888", true}, AddressCase{"3fff:1000::1", true},
        // The IPv4 address inside decides: NAT64 (well-known and local-use), 6to4, Teredo, mapped.
        AddressCase{"64:ff9b::a00:1", false}, AddressCase{"64:ff9b::7f00:1", false}, AddressCase{"64:ff9b::c0a8:101", false},
        AddressCase{"64:ff9b::a9fe:a9fe", false}, AddressCase{"64:ff9b::1", false}, AddressCase{"64:ff9b::808:808", true},
        AddressCase{"64:ff9b:1:a00:0:100::", false}, AddressCase{"64:ff9b:1:808:8:800::", true}, AddressCase{"64:ff9b:2::1", false},
        AddressCase{"2002:a00:1::1", false}, AddressCase{"2002:c0a8:101::1", false}, AddressCase{"2002:7f00:1::1", false},
        AddressCase{"2002:c612:1::1", false}, AddressCase{"2002:808:808::1", true},
        AddressCase{"2001:0:4136:e378:8000:63bf:f5ff:fffe", false},  // client 10.0.0.1
        AddressCase{"2001:0:a00:1:8000:63bf:f7f7:f7f7", false},      // server 10.0.0.1
        AddressCase{"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},   // server 65.54.227.120, client 8.8.8.8
        AddressCase{"::ffff:192.0.2.1", false}, AddressCase{"::ffff:198.18.0.1", false},
        // Loopback counts only on the program's own port, and only as itself.
        AddressCase{"::ffff:127.0.0.1", true, 40000, 40000}, AddressCase{"64:ff9b::7f00:1", false, 40000, 40000},
        AddressCase{"2002:7f00:1::1", false, 40000, 40000}));

TEST_F(RelayExchange, PublicOnlyRequestsNeverReachLocalAddresses) {
    const std::string base = peer_.url("");
    const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    auto run = [&](const std::string& url, std::uint16_t open_port) {
        HttpFetchArgs args = *parse_http_fetch_args(Json{{"url", url}, {"publicOnly", true}, {"timeoutMs", 10000}});
        RelayOptions options;
        options.public_port = open_port;
        return run_http_fetch(*state_, args, options);
    };
    for (const std::string& url : {peer_.url("/echo?direct"), "http://localhost:" + std::to_string(port) + "/echo?name",
                                   "http://[::1]:" + std::to_string(port) + "/echo?v6"}) {
        auto r = run(url, 0);
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().starts_with("WEB_URL_BLOCKED")) << r.error();
    }
    // The registered port counts as public; a redirect from it to another loopback port does not.
    auto ok = run(peer_.url("/redirect/2"), port);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["body"], "landed");
    auto hop = run(peer_.url("/to?u=http://127.0.0.1:" + std::to_string(port + 1) + "/echo"), port);
    ASSERT_FALSE(hop);
    EXPECT_TRUE(hop.error().starts_with("WEB_URL_BLOCKED")) << hop.error();
    Json seen = stats();
    for (auto& p : seen["paths"]) EXPECT_EQ(p.get<std::string>().find("/echo"), std::string::npos) << p;
    EXPECT_NE(rejection(fetch(Json{{"url", peer_.url("/echo")}, {"publicOnly", "yes"}})).find("publicOnly 需要布尔值"), std::string::npos);
}

}  // namespace
}  // namespace k4
