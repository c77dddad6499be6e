#include "awslite_support.h"
#include "support/TempDir.h"

#include <cstdio>

#include <sys/wait.h>

#include <aws/core/utils/HashingUtils.h>
#include <awslite/SigV4.h>
#include <gtest/gtest.h>
#include <jansson.h>

namespace {

using namespace awslite_test;
using Aws::Utils::HashingUtils;
using Awslite::HttpRequest;
using Awslite::SigV4;
using Request = ScriptedHttpServer::Request;

constexpr std::int64_t kDay = 1440938160;  // 2015-08-30 12:36:00 UTC

struct JsonFree {
    void operator()(json_t* value) const { json_decref(value); }
    void operator()(char* text) const { std::free(text); }
};

std::string base64(const std::string& text) {
    return HashingUtils::Base64Encode(
        Aws::Utils::ByteBuffer(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::string captureOf(const Request& request, const std::string& service,
                      const std::string& token) {
    json_t* headers = json_array();
    for (const auto& [name, value] : request.headers) {
        json_array_append_new(headers, json_pack("[s,s]", name.c_str(), value.c_str()));
    }
    const std::unique_ptr<json_t, JsonFree> document(json_pack(
        "{s:s, s:s, s:s, s:s, s:s, s:s, s:s, s:s, s:o, s:s}", "service", service.c_str(), "region",
        "eu-west-1", "access_key", "AKIDTEST", "secret_key", "secret/Key+1", "token", token.c_str(),
        "scheme", "https", "method", request.method.c_str(), "target", request.target.c_str(),
        "headers", headers, "body", base64(request.body).c_str()));
    const std::unique_ptr<char, JsonFree> text(json_dumps(document.get(), 0));
    return text == nullptr ? "" : text.get();
}

/// What the verifying script prints about the request.
std::string verdictOn(const Request& request, const std::string& service,
                      const std::string& token = "") {
    const TempDir directory;
    const std::string file = directory.write("request.json", captureOf(request, service, token));
    const std::string command =
        "/usr/bin/python3 '" KIV_SOURCE_DIR "/tests/awslite/sigv4_verify.py' '" + file + "' 2>&1";
    FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr) return "popen failed";
    std::string text;
    char buffer[1024];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, output)) > 0) text.append(buffer, got);
    const int status = ::pclose(output);
    return text + "status " + std::to_string(WEXITSTATUS(status));
}

constexpr const char* kGood = "ok\nstatus 0";

class AwsliteSignature : public testing::Test {
  protected:
    Request putRecord(const std::string& text, const std::string& token = "") {
        const auto outcome =
            firehose(configurationFor(m_server.url()), token).PutRecord(recordRequest(text));
        EXPECT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
        return m_server.requests().back();
    }

    Request putObject(const std::string& bucket, const std::string& key, const std::string& body,
                      const std::string& token = "") {
        auto request = putRequest(body, key);
        request.SetBucket(bucket);
        request.SetContentMD5(HashingUtils::Base64Encode(HashingUtils::CalculateMD5(body)));
        request.SetContentType("text/plain");
        const auto outcome = s3(configurationFor(m_server.url()), token).PutObject(request);
        EXPECT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
        return m_server.requests().back();
    }

    Request getObject(const std::string& key) {
        const auto outcome = s3(configurationFor(m_server.url())).GetObject(getRequest(key));
        EXPECT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
        return m_server.requests().back();
    }

    const ScriptedHttpServer m_server{always(answer(200, "{}")),
                                      ScriptedHttpServer::Transport::Tls};
};

/// Requests are dated by the clock that the caller gives, and signed as the services expect.
///
/// A record is signed as the service expects, also with text beyond ASCII and a session token.
TEST_F(AwsliteSignature, OfAPlainRecordIsBotocores) {
    const Request request = putRecord("{\"a\": 1}\n");

    EXPECT_EQ(verdictOn(request, "firehose"), kGood);
    EXPECT_NE(request.header("authorization")
                  .find("SignedHeaders=content-length;content-type;host;x-amz-content-sha256;"
                        "x-amz-date;x-amz-target, "),
              std::string::npos);
}

/// A record is signed as the service expects, also with text beyond ASCII and a session token.
TEST_F(AwsliteSignature, OfANonAsciiRecordWithATokenIsBotocores) {
    EXPECT_EQ(verdictOn(putRecord("{\"näme\": \"Fernseher ÄÖ 電視\"}\n", "to/ken+=="), "firehose",
                        "to/ken+=="),
              kGood);
}

/// An object is signed and addressed by its escaped key, with blanks, slashes, percent signs
/// and text beyond ASCII.
TEST_F(AwsliteSignature, OfAnObjectKeyWithBlanksSlashesAndPercentSignsIsBotocores) {
    const Request request = putObject("bucket", "dir/a file+1 100%25/%2F~'(x)*.txt", "text");

    EXPECT_EQ(verdictOn(request, "s3"), kGood);
    EXPECT_EQ(request.target, "/bucket/dir/a%20file%2B1%20100%2525/%252F~%27%28x%29%2A.txt");
    EXPECT_NE(request.header("authorization")
                  .find("SignedHeaders=content-length;content-md5;content-type;host;"
                        "x-amz-content-sha256;x-amz-date, "),
              std::string::npos);
}

/// An object is signed and addressed by its escaped key, with blanks, slashes, percent signs
/// and text beyond ASCII.
TEST_F(AwsliteSignature, OfANonAsciiKeyIsBotocores) {
    const Request request = putObject("bucket", "gerät/電視.log", "text");

    EXPECT_EQ(verdictOn(request, "s3"), kGood);
    EXPECT_EQ(request.target, "/bucket/ger%C3%A4t/%E9%9B%BB%E8%A6%96.log");
}

/// Requests are dated by the clock that the caller gives, and signed as the services expect.
///
/// A bucket with a slash, an empty object and a download are signed as the service expects.
TEST_F(AwsliteSignature, OfABucketWithASlashAndATokenIsBotocores) {
    const Request request =
        putObject("norvane-ddump/kiv-test", "dir/a file+1.txt", "some text", "session");

    EXPECT_EQ(verdictOn(request, "s3", "session"), kGood);
    EXPECT_EQ(request.target, "/norvane-ddump/kiv-test/dir/a%20file%2B1.txt");
}

/// A bucket with a slash, an empty object and a download are signed as the service expects.
TEST_F(AwsliteSignature, OfAnEmptyObjectIsBotocores) {
    EXPECT_EQ(verdictOn(putObject("bucket", "empty", ""), "s3"), kGood);
}

/// A bucket with a slash, an empty object and a download are signed as the service expects.
TEST_F(AwsliteSignature, OfAFetchedObjectIsBotocores) {
    EXPECT_EQ(verdictOn(getObject("a/../b//c d"), "s3"), kGood);
}

/// The path of an endpoint is sent and signed; an endpoint with a blank is not a URL and fails the
/// call.
TEST_F(AwsliteSignature, OfAnEndpointWithAPathIsBotocores) {
    const auto client = firehose(configurationFor(m_server.url("/base path%20x/")));
    ASSERT_FALSE(client.PutRecord(recordRequest()).IsSuccess());  // with a blank it is not a URL

    const auto encoded = firehose(configurationFor(m_server.url("/base%20x/")));
    ASSERT_TRUE(encoded.PutRecord(recordRequest()).IsSuccess());
    EXPECT_EQ(m_server.requests().back().target, "/base%20x/");
    EXPECT_EQ(verdictOn(m_server.requests().back(), "firehose"), kGood);
}

/// A body, path, header or token that was changed on the way no longer fits the signature or
/// its hashes.
TEST_F(AwsliteSignature, IsRefusedWhenTheRequestWasTamperedWith) {
    const Request record = putRecord("{}\n");
    Request tampered = record;
    tampered.body[0] = ' ';
    EXPECT_NE(verdictOn(tampered, "firehose").find("x-amz-content-sha256: expected "),
              std::string::npos);
    tampered = record;
    tampered.target = "/other";
    EXPECT_EQ(verdictOn(tampered, "firehose").rfind("authorization: expected ", 0), 0U);
    tampered = record;
    tampered.headers.emplace_back("x-amz-extra", "1");
    EXPECT_EQ(verdictOn(tampered, "firehose").rfind("authorization: expected ", 0), 0U);
    EXPECT_NE(verdictOn(record, "firehose", "token").find("x-amz-security-token: expected token"),
              std::string::npos);

    Request object = putObject("bucket", "key", "text");
    object.body = "texT";
    EXPECT_NE(verdictOn(object, "s3").find("content-md5: expected "), std::string::npos);
}

/// Requests are dated by the clock that the caller gives, and signed as the services expect.
///
/// The date is that of the clock which the caller gave, else of the system.
TEST_F(AwsliteSignature, DatesTheRequestByTheRequestClock) {
    const RequestClockAt clock(kDay);
    const Request request = putRecord("{}\n");

    EXPECT_EQ(request.header("x-amz-date"), "20150830T123600Z");
    EXPECT_NE(request.header("authorization")
                  .find("Credential=AKIDTEST/20150830/eu-west-1/firehose/aws4_request, "),
              std::string::npos);
    EXPECT_EQ(verdictOn(request, "firehose"), kGood);
}

/// The date is that of the clock which the caller gave, else of the system.
TEST_F(AwsliteSignature, DatesTheRequestByTheSystemClockWithoutARequestClock) {
    const auto before = SigV4::timestamp(std::chrono::system_clock::now());
    const std::string date = putRecord("{}\n").header("x-amz-date");
    const auto after = SigV4::timestamp(std::chrono::system_clock::now());

    EXPECT_LE(before, date);
    EXPECT_LE(date, after);
}

/// Without a session token no token header is sent.
TEST_F(AwsliteSignature, LeavesTheTokenHeaderOutWithoutASession) {
    EXPECT_FALSE(putRecord("{}\n").hasHeader("x-amz-security-token"));
}

/// Without key and secret the request goes out unsigned.
TEST_F(AwsliteSignature, IsLeftOutWithoutAKeyOrASecret) {
    const auto nobody =
        Aws::MakeShared<FixedCredentials>("test", Aws::Auth::AWSCredentials("", "", ""));
    const Aws::Firehose::FirehoseClient client(nobody, configurationFor(m_server.url()));

    ASSERT_TRUE(client.PutRecord(recordRequest()).IsSuccess());
    EXPECT_FALSE(m_server.requests().back().hasHeader("authorization"));
}

/// A key with a line break is refused before anything is sent: "SDK failed to sign the
/// request".
TEST_F(AwsliteSignature, RefusesAKeyThatWouldBreakTheHeaders) {
    const auto broken = Aws::MakeShared<FixedCredentials>(
        "test", Aws::Auth::AWSCredentials("AKID\r\nX-Evil: 1", "secret"));
    const Aws::Firehose::FirehoseClient client(broken, configurationFor(m_server.url()));

    const auto outcome = client.PutRecord(recordRequest());

    ASSERT_FALSE(outcome.IsSuccess());
    EXPECT_EQ(outcome.GetError().GetMessage(), "SDK failed to sign the request");
    EXPECT_EQ(outcome.GetError().GetExceptionName(), "");
    EXPECT_EQ(codeOf(outcome.GetError()), -1);
    EXPECT_TRUE(m_server.requests().empty());
}

// The derivation example of AWS's documentation.
/// Signing key and signature are those of the published examples.
TEST(AwsliteSigV4, DerivesThePublishedSigningKey) {
    EXPECT_EQ(HashingUtils::HexEncode(SigV4::signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                                        "20150830", "us-east-1", "iam")),
              "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

/// AWS's published example of an S3 request with a range header.
HttpRequest publishedRequest() {
    HttpRequest request;
    request.method = "GET";
    request.path = "/test.txt";
    request.headers = {{"host", "examplebucket.s3.amazonaws.com"}, {"range", "bytes=0-9"}};
    return request;
}

/// Signing key and signature are those of the published examples.
TEST(AwsliteSigV4, GivesThePublishedSignature) {
    HttpRequest request = publishedRequest();
    const std::chrono::system_clock::time_point day{std::chrono::seconds(1369353600)};

    SigV4("s3", "us-east-1")
        .sign(request, {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", day);

    EXPECT_EQ(request.headers["authorization"],
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              " SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              " Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

/// Headers that a proxy may change are not signed; blanks in the others are folded.
TEST(AwsliteSigV4, LeavesOutWhatProxiesMayChangeAndFoldsBlanks) {
    HttpRequest request = publishedRequest();
    request.headers = {{"accept", "*/*"},           {"authorization", "old"},
                       {"expect", "100-continue"},  {"host", "h:8443"},
                       {"user-agent", "u"},         {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
                       {"x-amz-note", "  a \t b  "}};

    EXPECT_EQ(SigV4("s3", "r").canonicalRequest(request),
              "GET\n/test.txt\n\nhost:h:8443\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
              "x-amz-note:a b\n\nhost;x-amz-content-sha256;x-amz-note\nUNSIGNED-PAYLOAD");
}

/// All but unreserved characters and the slash are escaped in a path; it is escaped once more
/// in what is signed, but not for S3.
TEST(AwsliteSigV4, EncodesThePathTwiceForAllServicesButS3) {
    HttpRequest request = publishedRequest();
    request.path = "/a%20b";
    request.headers = {{"x-amz-content-sha256", "H"}};

    EXPECT_EQ(SigV4("s3", "r").canonicalRequest(request),
              "GET\n/a%20b\n\nx-amz-content-sha256:H\n\nx-amz-content-sha256\nH");
    EXPECT_EQ(SigV4("firehose", "r").canonicalRequest(request),
              "GET\n/a%2520b\n\nx-amz-content-sha256:H\n\nx-amz-content-sha256\nH");
}

/// All but unreserved characters and the slash are escaped in a path; it is escaped once more
/// in what is signed, but not for S3.
TEST(AwsliteSigV4, EncodesAllButUnreservedCharactersAndTheSlash) {
    EXPECT_EQ(Awslite::encodePath("/aZ09-_.~ !\"#$%&'()*+,:;=?@[]\x7f\xc3"),
              "/aZ09-_.~%20%21%22%23%24%25%26%27%28%29%2A%2B%2C%3A%3B%3D%3F%40%5B%5D%7F%C3");
    EXPECT_EQ(Awslite::encodePath(std::string("a\0b", 3)), "a%00b");
}

}  // namespace
