// URLs in the form browsers send them: percent-encoding by part, and
// international host names in their ASCII form.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "text/url.h"

namespace halyard {
namespace {

struct EncodeCase {
    const char* name;
    const char* text;
    const char* encoded;
};
class BrowserEncoded : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(BrowserEncoded, EncodesWhatABrowserEncodes) {
    EXPECT_EQ(browser_encoded(GetParam().text), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, BrowserEncoded,
    ::testing::Values(
        EncodeCase{"ascii_untouched", "http://a.test/p/q?x=1&y=%41#f", "http://a.test/p/q?x=1&y=%41#f"},
        EncodeCase{"utf8_path_query", "http://a.test/anything?q=\xE2\x9C\x93\xC3\xBC",
                   "http://a.test/anything?q=%E2%9C%93%C3%BC"},
        EncodeCase{"path_set", "http://a.test/a\"b<c>d`e{f}g'h^i", "http://a.test/a%22b%3Cc%3Ed%60e%7Bf%7Dg'h%5Ei"},
        EncodeCase{"query_set", "http://a.test/?a\"b<c>d`e{f}g'h^", "http://a.test/?a%22b%3Cc%3Ed`e{f}g%27h^"},
        EncodeCase{"fragment_set", "http://a.test/#a\"b<c>d`e'f\xC3\xA9", "http://a.test/#a%22b%3Cc%3Ed%60e'f%C3%A9"},
        EncodeCase{"space_and_del", "/a b\x7F", "/a%20b%7F"},
        EncodeCase{"hash_and_question_in_fragment", "/p#a?b#c", "/p#a?b#c"},
        EncodeCase{"host_left_for_idna", "http://b\xC3\xBC" "cher.test/\xC3\xA4", "http://b\xC3\xBC" "cher.test/%C3%A4"},
        EncodeCase{"userinfo", "http://\xC3\xBC:p\xC3\xA4@a.test/", "http://%C3%BC:p%C3%A4@a.test/"},
        EncodeCase{"relative", "z/\xC3\xA4?\xC3\xBC", "z/%C3%A4?%C3%BC"},
        EncodeCase{"scheme_relative", "//b.test/\xC3\xA4", "//b.test/%C3%A4"},
        EncodeCase{"percent_kept", "/100%/%zz", "/100%/%zz"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
    const char* name;
    const char* text;
    const char* url;   // nullptr: refused
    const char* host;
};
class ParseBrowserForm : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseBrowserForm, NormalisesAsABrowser) {
    const ParseCase& c = GetParam();
    auto parsed = parse_url(c.text);
    if (c.url == nullptr) {
        EXPECT_FALSE(parsed) << parsed->url;
        return;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->url, c.url);
    EXPECT_EQ(parsed->host, c.host);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseBrowserForm,
    ::testing::Values(
        ParseCase{"idna", "http://b\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        ParseCase{"idna_upper_case_mapped", "https://B\xC3\x9C" "CHER.example:8443/\xC3\xA4",
                  "https://xn--bcher-kva.example:8443/%C3%A4", "xn--bcher-kva.example"},
        // Non-transitional: the sharp s stays (a transitional mapping makes "ss").
        ParseCase{"idna_nontransitional", "http://stra\xC3\x9F" "e.test/", "http://xn--strae-oqa.test/", "xn--strae-oqa.test"},
        ParseCase{"ascii_punycode_kept", "http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        ParseCase{"query_encoded", "http://127.0.0.1:8/anything?q=\xE2\x9C\x93", "http://127.0.0.1:8/anything?q=%E2%9C%93", "127.0.0.1"},
        ParseCase{"websocket", "wss://h.test/\xC3\xA4?\xC3\xBC", "wss://h.test/%C3%A4?%C3%BC", "h.test"},
        ParseCase{"spaces_encoded", "http://h.test/a b?c d#e f", "http://h.test/a%20b?c%20d#e%20f", "h.test"},
        ParseCase{"invalid_idn", "http://a\xE2\x80\x8B\xF0\x9F\x98\x80\xCC\x81.test/", nullptr, ""},
        ParseCase{"broken_utf8_host", "http://a\xFF.test/", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Parses are remembered per thread: asking again, in any order, with more
// URLs than are kept and with texts that share a prefix, always answers what
// the text itself parses to.
TEST(ParseUrlRepeated, AnswersEachTextItsOwnParse) {
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"http://a.test/x", "http://a.test/x"},
        {"http://a.test/x2", "http://a.test/x2"},
        {"http://A.TEST/x", "http://a.test/x"},
        {"http://a\xFF.test/", nullptr},
        {"http://h.test/a b", "http://h.test/a%20b"},
        {"https://b.test:8443/", "https://b.test:8443/"},
        {"", nullptr},
    };
    const std::vector<size_t> order = {0, 1, 0, 2, 3, 4, 5, 6, 1, 0, 3, 3, 5, 2, 6, 4, 1, 0};
    for (size_t i : order) {
        auto parsed = parse_url(cases[i].first);
        if (cases[i].second == nullptr) {
            EXPECT_FALSE(parsed) << cases[i].first;
        } else {
            ASSERT_TRUE(parsed) << cases[i].first;
            EXPECT_EQ(parsed->url, cases[i].second) << cases[i].first;
        }
    }
}

}  // namespace
}  // namespace halyard
