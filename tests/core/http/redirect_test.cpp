// Redirect rules: Location resolution, method and body rewriting, the
// limits, and the headers carried to the next hop.
#include <gtest/gtest.h>

#include "http/redirect.h"
#include "text/url.h"

namespace halyard {
namespace {

struct ResolveCase {
    const char* base;
    const char* location;
    Resolved::Status status;
    const char* url;
};
class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, LocationAgainstBase) {
    const ResolveCase& c = GetParam();
    const Resolved r = resolve_location(c.base, c.location);
    EXPECT_EQ(r.status, c.status);
    if (c.status == Resolved::Ok) {
        EXPECT_EQ(r.url, c.url);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{"http://a.test/x/y?q=1", "/root", Resolved::Ok, "http://a.test/root"},
        ResolveCase{"http://a.test/x/y", "z", Resolved::Ok, "http://a.test/x/z"},
        ResolveCase{"http://a.test/x/y", "../up", Resolved::Ok, "http://a.test/up"},
        ResolveCase{"http://a.test/x/y", "?only=query", Resolved::Ok, "http://a.test/x/y?only=query"},
        ResolveCase{"https://a.test/", "//b.test/p", Resolved::Ok, "https://b.test/p"},
        ResolveCase{"http://a.test/", "HTTPS://B.test:8443/p", Resolved::Ok, "https://b.test:8443/p"},
        ResolveCase{"http://a.test/", "/with space", Resolved::Ok, "http://a.test/with%20space"},
        ResolveCase{"http://a.test/x/", "\xC3\xA4?q=\xE2\x9C\x93 x", Resolved::Ok, "http://a.test/x/%C3%A4?q=%E2%9C%93%20x"},
        ResolveCase{"http://a.test/", "https://b\xC3\xBC" "cher.example/\xC3\xA4", Resolved::Ok,
                    "https://xn--bcher-kva.example/%C3%A4"},
        ResolveCase{"http://a.test/", "http://a\xFF.test/", Resolved::Invalid, ""},
        ResolveCase{"http://a.test/", "ftp://a.test/f", Resolved::Unsafe, ""},
        ResolveCase{"http://a.test/", "mailto:x@y.z", Resolved::Unsafe, ""},
        ResolveCase{"http://a.test/", "javascript:alert(1)", Resolved::Unsafe, ""},
        ResolveCase{"http://a.test/", "data:text/plain,hi", Resolved::Unsafe, ""},
        ResolveCase{"http://a.test/", "http://[bad", Resolved::Invalid, ""},
        ResolveCase{"http://a.test/", "http://", Resolved::Invalid, ""},
        ResolveCase{"http://a.test/", "/line\nbreak", Resolved::Invalid, ""},
        ResolveCase{"http://a.test/", "", Resolved::Invalid, ""}));

TEST(Origin, SchemeHostAndPortDecide) {
    auto o = [](const char* u) { return *parse_url(u); };
    EXPECT_TRUE(same_origin(o("http://a.test/x"), o("http://A.TEST:80/y")));
    EXPECT_TRUE(same_origin(o("https://a.test/"), o("https://a.test:443/")));
    EXPECT_FALSE(same_origin(o("http://a.test/"), o("https://a.test/")));
    EXPECT_FALSE(same_origin(o("http://a.test/"), o("http://a.test:8080/")));
    EXPECT_FALSE(same_origin(o("http://a.test/"), o("http://b.a.test/")));
    EXPECT_FALSE(parse_url("not a url"));
    EXPECT_FALSE(parse_url("http://host/\r\n"));
}

struct RuleCase {
    int status;
    const char* method;
    bool has_body;
    bool streamed;
    const char* next_method;
    bool keep_body;
    bool drop_body_headers;
};
class MethodRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(MethodRules, FollowBrowsers) {
    const RuleCase& c = GetParam();
    const RedirectDecision d = decide_redirect({c.status, "/next", "http://a.test/start", c.method, c.has_body,
                                                c.streamed, 0, HY_REDIRECT_FOLLOW});
    ASSERT_FALSE(d.fail);
    EXPECT_EQ(d.method, c.next_method);
    EXPECT_EQ(d.keep_body, c.keep_body);
    EXPECT_EQ(d.drop_body_headers, c.drop_body_headers);
    EXPECT_EQ(d.url, "http://a.test/next");
    EXPECT_FALSE(d.origin_changed);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, MethodRules,
    ::testing::Values(RuleCase{301, "POST", true, false, "GET", false, true},
                      RuleCase{302, "POST", true, false, "GET", false, true},
                      RuleCase{301, "PUT", true, false, "PUT", true, false},
                      RuleCase{302, "DELETE", false, false, "DELETE", false, false},
                      RuleCase{302, "GET", false, false, "GET", false, false},
                      RuleCase{303, "POST", true, false, "GET", false, true},
                      RuleCase{303, "PUT", true, true, "GET", false, true},  // a dropped stream is fine
                      RuleCase{303, "DELETE", false, false, "GET", false, true},
                      RuleCase{303, "GET", true, false, "GET", false, true},
                      RuleCase{303, "HEAD", false, false, "HEAD", false, false},
                      RuleCase{307, "POST", true, false, "POST", true, false},
                      RuleCase{308, "PUT", true, false, "PUT", true, false},
                      RuleCase{307, "GET", false, true, "GET", false, false}));

TEST(RedirectDecisions, Failures) {
    struct Case {
        RedirectInput in;
        Cause cause;
    };
    const Case cases[] = {
        {{307, "/n", "http://a.test/", "POST", true, true, 0, HY_REDIRECT_FOLLOW}, Cause::RedirectNoRewind},
        {{302, "/n", "http://a.test/", "PUT", true, true, 0, HY_REDIRECT_FOLLOW}, Cause::RedirectNoRewind},
        {{302, "/n", "http://a.test/", "GET", false, false, 20, HY_REDIRECT_FOLLOW}, Cause::RedirectLimit},
        {{302, "/n", "http://a.test/", "GET", false, false, 20, HY_REDIRECT_MANUAL}, Cause::RedirectLimit},
        {{302, "/n", "http://a.test/", "GET", false, false, 0, HY_REDIRECT_ERROR}, Cause::RedirectRefused},
        {{302, "ftp://x/", "http://a.test/", "GET", false, false, 0, HY_REDIRECT_FOLLOW}, Cause::RedirectUnsafe},
        {{302, "http://[x", "http://a.test/", "GET", false, false, 0, HY_REDIRECT_FOLLOW}, Cause::RedirectInvalid},
    };
    for (const Case& c : cases) {
        const RedirectDecision d = decide_redirect(c.in);
        EXPECT_TRUE(d.fail) << c.in.status << " " << c.in.location;
        EXPECT_EQ(d.cause, c.cause) << c.in.status << " " << c.in.location;
    }
    // The twentieth hop is still followed.
    EXPECT_FALSE(decide_redirect({302, "/n", "http://a.test/", "GET", false, false, 19, HY_REDIRECT_FOLLOW}).fail);
}

TEST(RedirectDecisions, TheRequestsLimitReplacesTwenty) {
    auto hop = [](int followed, int limit) {
        return decide_redirect({302, "/n", "http://a.test/", "GET", false, false, followed, HY_REDIRECT_FOLLOW, limit});
    };
    EXPECT_FALSE(hop(29, 30).fail);
    EXPECT_EQ(hop(30, 30).cause, Cause::RedirectLimit);
    EXPECT_TRUE(hop(30, 30).fail);
    EXPECT_TRUE(hop(0, 0).fail);
    EXPECT_FALSE(hop(2, 3).fail);
    EXPECT_TRUE(hop(3, 3).fail);
}

TEST(RedirectDecisions, OriginChangeIsReported) {
    EXPECT_TRUE(decide_redirect({302, "http://b.test/", "http://a.test/", "GET", false, false, 0, 0}).origin_changed);
    EXPECT_TRUE(decide_redirect({302, "https://a.test/", "http://a.test/", "GET", false, false, 0, 0}).origin_changed);
    EXPECT_TRUE(decide_redirect({302, "//a.test:81/", "http://a.test/", "GET", false, false, 0, 0}).origin_changed);
    EXPECT_FALSE(decide_redirect({302, "http://A.test:80/x", "http://a.test/", "GET", false, false, 0, 0}).origin_changed);
}

// What the next hop keeps of the caller's headers, by what changed.
struct NextHopCase {
    const char* name;
    bool drop_body_headers;
    bool origin_changed;
    bool downgraded;
    HeaderList kept;
};
class NextHopHeaders : public ::testing::TestWithParam<NextHopCase> {};

const HeaderList kCallerHeaders = {
    {"Content-Type", "a/b"}, {"content-length", "3"}, {"Authorization", "x"}, {"X-Keep", "1"},
    {"Origin", "http://a"}, {"CONTENT-ENCODING", "gzip"}, {"Cookie", "c=1"}, {"transfer-encoding", "chunked"},
    {"proxy-authorization", "Basic eA=="}, {"Host", "a.test"}, {"Referer", "https://a.test/page"}};

TEST_P(NextHopHeaders, DropsWhatNoLongerApplies) {
    const NextHopCase& c = GetParam();
    RedirectDecision d;
    d.drop_body_headers = c.drop_body_headers;
    d.origin_changed = c.origin_changed;
    d.downgraded = c.downgraded;
    EXPECT_EQ(headers_for_next_hop(kCallerHeaders, d), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, NextHopHeaders,
    ::testing::Values(
        NextHopCase{"nothing", false, false, false, kCallerHeaders},
        NextHopCase{"body_dropped", true, false, false,
                    {{"Authorization", "x"}, {"X-Keep", "1"}, {"Cookie", "c=1"}, {"proxy-authorization", "Basic eA=="},
                     {"Host", "a.test"}, {"Referer", "https://a.test/page"}}},
        NextHopCase{"other_origin", false, true, false,
                    {{"Content-Type", "a/b"}, {"content-length", "3"}, {"X-Keep", "1"}, {"Origin", "http://a"},
                     {"CONTENT-ENCODING", "gzip"}, {"transfer-encoding", "chunked"},
                     {"Referer", "https://a.test/page"}}},
        NextHopCase{"https_to_http", false, true, true,
                    {{"Content-Type", "a/b"}, {"content-length", "3"}, {"X-Keep", "1"}, {"Origin", "http://a"},
                     {"CONTENT-ENCODING", "gzip"}, {"transfer-encoding", "chunked"}}},
        NextHopCase{"all", true, true, true, {{"X-Keep", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// URL credentials: kept within their origin, dropped beyond it, never in
// the reported target.
struct CredentialCase {
    const char* url;
    const char* location;
    const char* next_url;
    const char* reported;
    bool downgraded;
};
class RedirectCredentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(RedirectCredentials, StayWithTheirOriginAndAreNeverReported) {
    const CredentialCase& c = GetParam();
    const RedirectDecision d = decide_redirect({302, c.location, c.url, "GET", false, false, 0, 0});
    ASSERT_FALSE(d.fail);
    EXPECT_EQ(d.url, c.next_url);
    EXPECT_EQ(d.reported_url, c.reported);
    EXPECT_EQ(d.reported_url.find("secret"), std::string::npos);
    EXPECT_EQ(d.downgraded, c.downgraded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectCredentials,
    ::testing::Values(
        CredentialCase{"http://u:secret@a.test/x", "/y", "http://u:secret@a.test/y", "http://a.test/y", false},
        CredentialCase{"http://u:secret@a.test/x", "http://b.test/y", "http://b.test/y", "http://b.test/y", false},
        CredentialCase{"https://u:secret@a.test/x", "http://a.test/y", "http://a.test/y", "http://a.test/y", true},
        CredentialCase{"http://a.test/x", "http://v:secret@b.test/y", "http://b.test/y", "http://b.test/y", false},
        CredentialCase{"http://a.test/x", "http://v:secret@a.test/y", "http://v:secret@a.test/y", "http://a.test/y", false},
        CredentialCase{"http://a.test/x", "https://b.test/y", "https://b.test/y", "https://b.test/y", false}));

TEST(WithoutCredentials, StripsUserAndPasswordEvenWhenCurlCannotParse) {
    EXPECT_EQ(without_credentials("http://u:p@h.test:81/a?b#c"), "http://h.test:81/a?b#c");
    EXPECT_EQ(without_credentials("socks5://u@h.test"), "socks5://h.test/");
    EXPECT_EQ(without_credentials("http://h.test/a@b"), "http://h.test/a@b");
    // Unparseable (bad port): the authority's user part still goes.
    EXPECT_EQ(without_credentials("http://u:secret@h.test:99999999/x"), "http://h.test:99999999/x");
    EXPECT_EQ(without_credentials("no scheme"), "no scheme");
}

}  // namespace
}  // namespace halyard
