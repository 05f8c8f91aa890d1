// Results are forwarded without building the value: the page must still get exactly the text
// the JSON library wrote when the bridge parsed every record.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "link/json_passthrough.h"

namespace k4 {
namespace {

using test::BridgeFixture;

// What the page got when every result was parsed and written out again.
std::string parsed_then_written(const std::string& body) {
    auto parsed = parse_bridge_json_body(body);
    return parsed ? dump_json(*parsed) : "ERROR: " + parsed.error();
}

std::string forwarded(const std::string& body, const TextStops* stops = nullptr) {
    auto text = canonical_bridge_json_body(body, stops);
    return text ? *text : "ERROR: " + text.error();
}

// The stops as the transport gathers them, the body arriving `piece` bytes at a time.
TextStops stops_in_pieces(const std::string& body, std::size_t piece) {
    TextStops stops;
    for (std::size_t at = 0; at < body.size(); at += piece) stops.add(body.data(), at, std::min(body.size(), at + piece));
    return stops;
}

class PassthroughFormTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PassthroughFormTest, PageGetsTheTextTheParserWouldHaveWritten) {
    const std::string body = GetParam();
    const std::string expected = parsed_then_written(body);
    EXPECT_EQ(forwarded(body), expected) << "body: " << body;
    // The same with the stops the transport gathered, whatever pieces the body came in; the
    // reader itself must agree too (a refusal would hide behind the parser's path).
    JsonPassthrough alone;
    const bool scanned = alone.scan(body, kMaxJsonDepth);
    for (std::size_t piece : {1u, 3u, 16u, 64u, 100000u}) {
        TextStops stops = stops_in_pieces(body, piece);
        JsonPassthrough doc;
        ASSERT_EQ(doc.scan(body, kMaxJsonDepth, &stops), scanned) << "body: " << body << ", pieces of " << piece;
        if (scanned) { EXPECT_EQ(doc.write(), alone.write()) << "body: " << body << ", pieces of " << piece; }
        EXPECT_EQ(forwarded(body, &stops), expected) << "body: " << body << ", pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PassthroughFormTest,
    ::testing::Values(
        // already canonical, and the forms the plug-in's JSON.stringify sends
        R"({"requestId":"a","success":true})", R"({"success":true,"requestId":"a","action":"ps.doc.info"})",
        // whitespace, byte order mark, empty containers, nesting
        " {\r\n\t\"b\" : [ 1 , {} , [] , { \"z\":null, \"a\":false } ] ,\"a\":\"x\" } \n",
        "\xEF\xBB\xBF{\"a\":1}", R"({"a":{"c":{"e":[],"d":{}},"b":[[[]]]}})",
        // only the order differs, at every depth, the largest member anywhere among the others
        R"({"z":[{"y":1,"x":[2,{"q":"a longer text than the rest","p":null}]},"s"],"b":{"d":"dd","c":{"f":0,"e":-1}},"a":""})",
        R"({"ab":1,"a":{"c":"a longer text than the rest","b":3,"a":[]},"":4,"b":[]})", R"({"中":1,"é":2,"e":3,"~":4})",
        // duplicate keys: the last one stays, in sorted place
        R"({"k":1,"a":2,"k":3})", R"({"k":{"x":1},"k":{"y":2}})",
        // every escape JSON allows, control bytes, DEL, non-BMP by escape and raw
        R"({"s":"\" \\ \/ \b \f \n \r \t \u0000 \u0001 \u001F \u007f \u00e9 \u4E2D \ud83d\ude00 😀 中 é"})",
        R"({"\u0062":"key escaped","a\nb":1,"b":2})", "{\"raw\":\"\x7f tab\\tend\"}",
        // numbers the library rewrites
        R"({"n":[0,-0,1,-1,1.0,1.50,1e2,1E-7,-2.5e+3,0.1,123456789012345678,1234567890123456789,12345678901234567890,18446744073709551616,-9223372036854775808,-9223372036854775809,1e400]})",
        // documents that are not objects
        "[1,2]", "\"text\"", "42", "true", "null",
        // what the parser refuses: same error text
        "", "{", R"({"a":1,})", R"([1,2)", R"({"a":01})", R"({"a":1.})", R"({"a":-})", R"({'a':1})",
        R"({"a":"\ud800"})", R"({"a":"\udc00x"})", R"({"a":"\x"})", R"({"a":"\u12G4"})", "{\"a\":\"\x01\"}",
        "{\"a\":\"\xC0\xAF\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xF4\x90\x80\x80\"}", "{\"a\":\"\xE4\xB8\"}",
        R"({"a":tru})", R"({"a":1} x)", R"({"a":1}{})", "{\"a\":1}\x00"));

TEST(Passthrough, NestingUpToTheLimitPassesAndOnePastItIsRefusedAsBefore) {
    for (std::size_t depth : {511u, 512u, 513u}) {
        std::string body = std::string(depth, '[') + std::string(depth, ']');
        EXPECT_EQ(forwarded(body), parsed_then_written(body)) << depth;
    }
    EXPECT_EQ(forwarded(std::string(513, '[') + std::string(513, ']')), "ERROR: 嵌套超过 512 层");
}

TEST(Passthrough, StopsThatDoNotCoverTheWholeTextAreNotReliedOn) {
    // Too many stops to keep (every byte of 中 is one), a gap between pieces, a text longer
    // than the pieces seen: the reader searches for itself and the text is the same.
    std::string many = R"({"b":")";
    for (int i = 0; i < 100'000; ++i) many += "中";
    many += R"(","a":1})";
    const std::string gapped = R"({"z":"\n","a":"x"})";
    TextStops full = stops_in_pieces(many, 4096), gap, short_of_it = stops_in_pieces(gapped, 1);
    gap.add(gapped.data(), 0, 4);
    gap.add(gapped.data(), 6, gapped.size());
    const std::string longer = gapped + "  ";
    EXPECT_FALSE(full.covers(many.size()));
    EXPECT_FALSE(gap.covers(gapped.size()));
    EXPECT_EQ(forwarded(many, &full), parsed_then_written(many));
    EXPECT_EQ(forwarded(gapped, &gap), parsed_then_written(gapped));
    EXPECT_EQ(forwarded(longer, &short_of_it), parsed_then_written(longer));
}

TEST(Passthrough, CanonicalTextIsForwardedAsItCame) {
    JsonPassthrough doc;
    ASSERT_TRUE(doc.scan(R"({"a":[1,"x",{"b":null}],"c":true})", 512));
    EXPECT_TRUE(doc.canonical());
    ASSERT_TRUE(doc.scan(R"({"c":true,"a":1})", 512));
    EXPECT_FALSE(doc.canonical()) << "unsorted keys must be rewritten";
    ASSERT_TRUE(doc.scan(R"({"a":"\n"})", 512));
    EXPECT_FALSE(doc.canonical());
}

class ForwardingTest : public BridgeFixture {};

// A capture of a selection travels as one huge base64 string beside fields with every kind
// of text; the page must get the record exactly as it got it when results were parsed.
TEST_F(ForwardingTest, TwentyMegabyteResultArrivesByteIdenticalAtThePage) {
    std::string data(20'000'000, 'A');
    for (std::size_t i = 0; i < data.size(); i += 61) data[i] = static_cast<char>('a' + i % 26);
    const std::string note = R"(\" \\ \/ \b \f \n \r \t \u0000 \u001f \u2028 \ud83d\ude00 😀 晴岚 é)";
    auto record = [&](const std::string& d) {
        return R"({"success":true,"requestId":"link-1-1","action":"ps.selection.capture","note":")" + note +
               R"(","data":")" + d + R"(","size":{"w":4096,"h":1.5e3}})";
    };
    const std::string body = record(data);
    auto r = send(authed("POST", "/k5/results", body));
    ASSERT_EQ(r.status, "200 OK") << r.body;
    auto results = sent("link:result");
    ASSERT_EQ(results.size(), 1u);
    // What the parser wrote for the same record, with the data spliced back in (parsing 20 MB
    // with the library itself would take seconds).
    std::string expected = parsed_then_written(record("@DATA@"));
    expected.replace(expected.find("@DATA@"), 6, data);
    EXPECT_TRUE(results[0].payload == expected) << "the page got a different text";
    EXPECT_NE(expected.find(R"("note":"\" \\ / \b \f \n \r \t \u0000 \u001f)"), std::string::npos);
}

TEST_F(ForwardingTest, FailedResultIsLoggedFromTheFieldsAsBefore) {
    const std::string body =
        R"({"requestId":"r1","success":false,"action":"ps.doc.export","error":{"message":"磁盘\n已满","code":"E_IO"}})";
    ASSERT_EQ(send(authed("POST", "/k5/results", body)).status, "200 OK");
    auto lines = printed_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[link] 失败 ps.doc.export: E_IO 磁盘\n已满");
    for (const char* bad : {R"({"success":true})", R"({"requestId":""})", R"({"requestId":7})", "[]"}) {
        auto r = send(authed("POST", "/k5/results", bad));
        EXPECT_EQ(r.json(), (Json{{"error", "缺少 requestId"}, {"ok", false}})) << bad;
    }
}

}  // namespace
}  // namespace k4
