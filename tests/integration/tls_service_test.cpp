// The service over TLS (block 127.92.5.x): a certificate made for the test with the openssl
// command, the port speaking TLS 1.2 and 1.3 only (1.0 and 1.1 refused by the server), the
// certificate served being the one whose fingerprint the tool printed, the data table and a
// login over HTTPS (the cookie marked Secure), and nothing answered in plain HTTP.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/minersim_harness.h"
#include "support/process.h"

namespace tarnix {
namespace {

using testing::ToolHome;

constexpr const char* kBind = "127.92.5.1";

class TlsService : public ::testing::Test {
protected:
    void SetUp() override {
        home =
            std::make_unique<ToolHome>(std::vector<std::pair<std::string, std::string>>{{"127.92.5.10", "127.92.5.10"}},
                                       "MinerTimeout=500\nAutoScanInterval=3600");
        cert = home->file("cert.pem");
        key = home->file("key.pem");
        const auto made = testing::runCommand(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "2", "-subj", "/CN=tarnix-test", "-keyout", key, "-out", cert},
            working.path(), std::chrono::seconds(30));
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const auto added = testing::runCommand({"/bin/sh", "-c",
                                                "printf 'password-1\\n' | " + std::string(TARNIX_TOOL_BINARY) +
                                                    " --home " + home->path() + " users add alice --role admin"},
                                               working.path());
        ASSERT_EQ(added.exitCode, 0) << added.output;
        ASSERT_TRUE(tool.start({TARNIX_TOOL_BINARY, "--headless", "--home", home->path(), "--http-bind", kBind,
                                "--http-port", "0", "--tls-cert", cert, "--tls-key", key},
                               working.path()));
        ASSERT_TRUE(tool.waitForOutput("fingerprint ", std::chrono::seconds(20))) << tool.output();
        const std::string announce = std::string("HTTP data table: https://") + kBind + ":";
        const size_t at = tool.output().find(announce);
        ASSERT_NE(at, std::string::npos) << tool.output();
        port = std::to_string(std::stoi(tool.output().substr(at + announce.size())));
    }

    // openssl s_client with one protocol version; its output.
    std::string handshake(const std::string& version) {
        return testing::runCommand({"/bin/sh", "-c",
                                    "echo | openssl s_client -connect " + std::string(kBind) + ":" + port + " -" +
                                        version + " -servername tarnix-test 2>&1"},
                                   working.path(), std::chrono::seconds(20))
            .output;
    }
    std::string curl(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"/usr/bin/curl", "-sk", "-i", "-m", "10"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::runCommand(args, working.path(), std::chrono::seconds(20)).output;
    }

    std::unique_ptr<ToolHome> home;
    testing::TempDir working;
    testing::ChildProcess tool;
    std::string cert, key, port;
};

TEST_F(TlsService, OnlyTls12AndLaterAndTheCertificateItPrinted) {
    for (const char* old : {"tls1", "tls1_1"}) {
        const std::string out = handshake(old);
        // The server answers the client's hello with a protocol_version alert: no session.
        EXPECT_NE(out.find("alert protocol version"), std::string::npos) << old << out;
        EXPECT_NE(out.find("Cipher is (NONE)"), std::string::npos) << old << out;
    }
    for (const char* version : {"tls1_2", "tls1_3"}) {
        const std::string out = handshake(version);
        // The handshake's summary line (the session block may not be printed before the client ends).
        EXPECT_NE(out.find(version == std::string("tls1_2") ? "TLSv1.2, Cipher is" : "TLSv1.3, Cipher is"),
                  std::string::npos)
            << version << out;
        EXPECT_NE(out.find("CN = tarnix-test"), std::string::npos) << out;
    }
    // The fingerprint printed at start is the certificate's.
    const auto fingerprint = testing::runCommand(
        {"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"}, working.path());
    const std::string printed = fingerprint.output.substr(fingerprint.output.find('=') + 1, 95);
    EXPECT_NE(tool.output().find("fingerprint " + printed), std::string::npos) << fingerprint.output << tool.output();
}

TEST_F(TlsService, TheTableAndLoginsOverHttpsAndNothingInPlainHttp) {
    const std::string base = std::string("https://") + kBind + ":" + port;
    const std::string table = curl({base + "/datatable"});
    EXPECT_EQ(table.rfind("HTTP/1.1 200 OK\r\n\r\n<html><head><title></title></head><body>{\"Vendor\"", 0), 0u)
        << table;
    // A login from another address of this machine is taken over TLS; its cookie is Secure.
    const std::string login = curl({"--interface", "127.92.5.2", "-X", "POST", "-d",
                                    R"({"name":"alice","password":"password-1"})", base + "/api/v1/login"});
    EXPECT_EQ(login.rfind("HTTP/1.1 200 OK", 0), 0u) << login;
    EXPECT_NE(login.find("; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos) << login;
    // Plain HTTP on the same port gets no answer.
    const std::string plain = testing::httpExchange(kBind, std::stoi(port), "GET /datatable HTTP/1.1\r\n\r\n");
    EXPECT_EQ(plain.find("Vendor"), std::string::npos) << plain;
}

}  // namespace
}  // namespace tarnix
