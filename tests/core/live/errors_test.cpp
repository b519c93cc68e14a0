// Live: failures reach on_complete with the result code and network error
// number of the error table: TLS verification, connection failures,
// broken responses, proxies.
#include <gtest/gtest.h>

#include "live/live_fixture.h"
#include "support/raw_server.h"

namespace halyard_test {
namespace {

struct TlsCase {
    const char* name;
    uint32_t mode;
    bool bundle;            // give the test CA as bundle (else an empty one, in mode 1)
    int LiveServers::*port;
    uint32_t result;
    int32_t net_error;
};
class LiveTls : public Live, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(LiveTls, VerificationOutcome) {
    const TlsCase c = GetParam();
    EngineOptions options{.tls_verify = c.mode};
    if (c.bundle) options.ca_bundle = servers_->ca_pem;
    uint32_t code = 0;
    auto engine = make_engine(options, &code);
    ASSERT_TRUE(engine) << code;
    Recorder r;
    run_request(engine.get(), {.url = "https://127.0.0.1:" + std::to_string(servers_->*c.port) + "/hello"}, r);
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.result(), c.result);
    EXPECT_EQ(r.net_error(), c.net_error);
    if (c.result == HY_OK) {
        EXPECT_EQ(r.body(), "hello");
    }
}
INSTANTIATE_TEST_SUITE_P(
    Modes, LiveTls,
    ::testing::Values(TlsCase{"system_roots_unknown_ca", HY_TLS_SYSTEM_ROOTS, false, &LiveServers::https, HY_TLS, -202},
                      TlsCase{"bundle_trusted", HY_TLS_CA_BUNDLE, true, &LiveServers::https, HY_OK, 0},
                      TlsCase{"empty_bundle_trusts_nothing", HY_TLS_CA_BUNDLE, false, &LiveServers::https, HY_TLS, -202},
                      TlsCase{"bundle_wrong_host", HY_TLS_CA_BUNDLE, true, &LiveServers::https_host, HY_TLS, -200},
                      TlsCase{"bundle_expired", HY_TLS_CA_BUNDLE, true, &LiveServers::https_old, HY_TLS, -201},
                      TlsCase{"no_verify_unknown_ca", HY_TLS_NO_VERIFY, false, &LiveServers::https, HY_OK, 0},
                      TlsCase{"no_verify_wrong_host", HY_TLS_NO_VERIFY, false, &LiveServers::https_host, HY_OK, 0},
                      TlsCase{"no_verify_expired", HY_TLS_NO_VERIFY, false, &LiveServers::https_old, HY_OK, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LiveEngine, BundleWithoutCertificateIsRefused) {
    uint32_t code = 0;
    auto engine = make_engine({.tls_verify = HY_TLS_CA_BUNDLE, .ca_bundle = "not a certificate"}, &code);
    EXPECT_FALSE(engine);
    EXPECT_EQ(code, HY_INVALID_ARGUMENT);
}

struct RawErrorCase {
    const char* name;
    const char* reply;
    RawServer::End end;
    uint32_t result;
    int32_t net_error;
};
class LiveRaw : public Live, public ::testing::WithParamInterface<RawErrorCase> {};

TEST_P(LiveRaw, BrokenResponsesMapToTheirErrors) {
    const RawErrorCase c = GetParam();
    RawServer server(c.reply, c.end);
    ASSERT_NE(server.port(), 0);
    Recorder r;
    run({.url = server.url("/x")}, r);
    EXPECT_EQ(r.result(), c.result);
    EXPECT_EQ(r.net_error(), c.net_error);
}
INSTANTIATE_TEST_SUITE_P(
    Replies, LiveRaw,
    ::testing::Values(
        RawErrorCase{"empty", "", RawServer::End::Close, HY_NETWORK, -324},
        RawErrorCase{"short_body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", RawServer::End::Close, HY_NETWORK, -354},
        RawErrorCase{"unfinished_chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", RawServer::End::Close,
                HY_NETWORK, -355},
        RawErrorCase{"bad_chunk_size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
                RawServer::End::Close, HY_PROTOCOL, -321},
        RawErrorCase{"not_http", "SSH-2.0-OpenSSH_9.0\r\n\r\n", RawServer::End::Close, HY_PROTOCOL, -370},
        RawErrorCase{"bad_gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip",
                RawServer::End::Close, HY_PROTOCOL, -330},
        RawErrorCase{"reset", "", RawServer::End::Reset, HY_NETWORK, -101}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Live, HeadBlockKeepsLinesAsReceivedAndEndsThemWithCrlf) {
    RawServer server("HTTP/1.1 201 Made It\nX-Bare: lf\r\nX-Spaces:   padded  \r\n\r\n", RawServer::End::Close);
    Recorder r;
    run({.url = server.url()}, r);
    EXPECT_EQ(r.result(), HY_OK);
    EXPECT_EQ(r.status(), 201);
    EXPECT_EQ(r.head(), "HTTP/1.1 201 Made It\r\nX-Bare: lf\r\nX-Spaces:   padded  \r\n\r\n");
}

TEST_F(Live, InformationalHeadsAreSkipped) {
    RawServer server("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                     RawServer::End::Close);
    Recorder r;
    run({.url = server.url()}, r);
    EXPECT_EQ(r.result(), HY_OK);
    EXPECT_EQ(r.head(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(r.body(), "ok");
}

TEST_F(Live, ConnectionFailures) {
    struct Case {
        std::string url;
        uint32_t result;
        int32_t net_error;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", HY_NETWORK, -102},
        {"http://name-that-does-not-exist.invalid/", HY_NETWORK, -105},
        // TLS spoken to a plain HTTP port.
        {"https://127.0.0.1:" + std::to_string(servers_->http) + "/hello", HY_TLS, -107},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Recorder r;
        run({.url = c.url}, r);
        EXPECT_EQ(r.result(), c.result);
        EXPECT_EQ(r.net_error(), c.net_error);
    }
}

class LiveProxy : public Live {
protected:
    void SetUp() override {
        Live::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (servers_->proxy == 0) HALYARD_LIVE_UNAVAILABLE("no proxy server (pproxy) available");
        proxy_ = "http://127.0.0.1:" + std::to_string(servers_->proxy);
    }
    std::string proxy_;
};

TEST_F(LiveProxy, CredentialsInFieldsOrUrlPassTheProxy) {
    const std::string in_url = "http://user:secret@127.0.0.1:" + std::to_string(servers_->proxy);
    const EngineOptions options[] = {
        {.proxy = proxy_, .proxy_username = "user", .proxy_password = "secret"},
        {.proxy = in_url},
    };
    for (EngineOptions o : options) {
        SCOPED_TRACE(o.proxy);
        o.tls_verify = HY_TLS_CA_BUNDLE;
        o.ca_bundle = servers_->ca_pem;
        auto engine = make_engine(o);
        ASSERT_TRUE(engine);
        for (const std::string& url : {http_url("/hello"), https_url("/hello")}) {
            Recorder r;
            run_request(engine.get(), {.url = url}, r);
            ASSERT_TRUE(r.complete());
            EXPECT_EQ(r.result(), HY_OK) << url << " " << r.net_error();
            EXPECT_EQ(r.body(), "hello");
        }
    }
}

TEST_F(LiveProxy, Socks5ProxiesCarryPlainAndTlsRequests) {
    if (servers_->socks == 0) HALYARD_LIVE_UNAVAILABLE("no SOCKS proxy");
    for (const char* scheme : {"socks5://", "socks5h://"}) {
        SCOPED_TRACE(scheme);
        auto engine = make_engine({.proxy = scheme + std::string("127.0.0.1:") + std::to_string(servers_->socks),
                                   .tls_verify = HY_TLS_CA_BUNDLE, .ca_bundle = servers_->ca_pem});
        ASSERT_TRUE(engine);
        for (const std::string& url : {http_url("/hello"), https_url("/hello")}) {
            Recorder r;
            run_request(engine.get(), {.url = url}, r);
            ASSERT_TRUE(r.complete());
            EXPECT_EQ(r.result(), HY_OK) << url << " " << r.net_error();
            EXPECT_EQ(r.body(), "hello");
        }
    }
}

TEST_F(LiveProxy, ProxyFailures) {
    struct Case {
        std::string proxy;
        std::string password;
        std::string url;
        uint32_t result;
        int32_t net_error;
    };
    const Case cases[] = {
        {proxy_, "wrong", http_url("/hello"), HY_PROXY, -127},   // 407 to a forwarded request
        {proxy_, "wrong", https_url("/hello"), HY_PROXY, -127},  // 407 to CONNECT
        {proxy_, "", http_url("/hello"), HY_PROXY, -127},
        {"http://127.0.0.1:" + std::to_string(closed_port()), "", http_url("/hello"), HY_PROXY, -130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy + " " + c.url);
        EngineOptions o{.proxy = c.proxy, .tls_verify = HY_TLS_CA_BUNDLE, .ca_bundle = servers_->ca_pem};
        if (!c.password.empty()) {
            o.proxy_username = "user";
            o.proxy_password = c.password;
        }
        auto engine = make_engine(o);
        ASSERT_TRUE(engine);
        Recorder r;
        run_request(engine.get(), {.url = c.url}, r);
        ASSERT_TRUE(r.complete());
        EXPECT_EQ(r.result(), c.result);
        EXPECT_EQ(r.net_error(), c.net_error);
        EXPECT_EQ(r.status(), 0);  // the proxy's 407 is no response of the server
    }
}

}  // namespace
}  // namespace halyard_test
