/*
 * Checks the URL parser against Node's URL class and checks its error texts. The differential
 * inputs are written as a JSON array to a temporary file, a Node script is run on that file
 * through a pipe, and its output is read back as one line per input. Each line must equal the line
 * that describe builds from parse_url's result. Both sides therefore have to agree on which parts
 * are printed, in what order, joined by tabs and quoted as JSON.stringify quotes them. Error texts
 * are not part of that comparison, so a separate table pins them.
 */
#include "base/url/url.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::base {
namespace {

// Quotes a text the way JSON.stringify does.
std::string json_quote(std::string_view text) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes at or above 0x80 from comparing as negative and falling
  // into the below-0x20 branch.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          // Eight bytes hold the six characters of the escape plus the terminator.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Gives "fail" for any parse error, whatever its text. Otherwise it gives "ok" followed by ten
// quoted parts, each preceded by a tab. This is the shape each line of the reference output must
// have.
std::string describe(const Result<Url>& url) {
  if (!url) return "fail";
  std::string line = "ok";
  for (const std::string& part : {url->href(), url->protocol(), url->username, url->password, url->hostname(),
                                  url->port_text(), url->pathname(), url->search(), url->hash(), url->origin()})
    line += "\t" + json_quote(part);
  return line;
}

// Every case is parsed by Node's URL class as well; the two must agree on
// success and on every part.
const std::vector<std::string> kDifferentialCases = {
    // the startup URLs the shell meets
    "http://127.0.0.1:43123/",
    "http://127.0.0.1:43123",
    "HTTP://127.0.0.1:43123/",
    "http://127.0.0.1:80/",
    "http://127.0.0.1/",
    "http://127.0.0.1:0/",
    "http://127.0.0.1:65535/",
    "http://127.0.0.1:65536/",
    "http://127.0.0.1:99999999999999999999/",
    "http://127.0.0.1:00080/",
    "http://127.0.0.1:8080/app",
    "http://127.0.0.1:8080/?",
    "http://127.0.0.1:8080/#",
    "http://127.0.0.1:8080/?a=1#f",
    "https://127.0.0.1:8443/",
    "http://localhost:8080/",
    "http://user@127.0.0.1:8080/",
    "http://:pw@127.0.0.1:8080/",
    "http://user:pw@127.0.0.1:8080/",
    "http://@127.0.0.1:8080/",
    "http://[::1]:8080/",
    "http://127.0.0.1:8080/./",
    "http://127.0.0.1:8080/a/..",
    "http://127.0.0.1:8080/%2e/",
    "  http://127.0.0.1:8080/ \n",
    "ht\ttp://127.0.0.1:8\n080/",
    "http://127.0.0.1:8080\\",
    "http://127.0.0.1:80a/",
    "http://127.0.0.1:-1/",
    "http://127.0.0.1: 1/",
    "http:127.0.0.1:8080/",
    "http:/127.0.0.1:8080",
    "http:\\\\127.0.0.1:8080\\x",
    "127.0.0.1:8080",
    "/relative",
    "",
    "   ",
    // IPv4 in its numeric notations
    "http://2130706433:8080/",
    "http://0x7f000001/",
    "http://0X7F.0.0.1/",
    "http://0177.0.0.1/",
    "http://0177.1/",
    "http://127.1/",
    "http://127.0.1/",
    "http://127.0.0.01/",
    "http://127.0.0.1./",
    "http://0x/",
    "http://0x.0x.0/",
    "http://00/",
    "http://4294967295/",
    "http://4294967296/",
    "http://256.0.0.1/",
    "http://1.256/",
    "http://1.65536/",
    "http://1.2.65535/",
    "http://1.2.65536/",
    "http://1.2.3.4.5/",
    "http://1.2.3.4.5./",
    "http://08/",
    "http://0x1g/",
    "http://09.1/",
    "http://foo.09/",
    "http://foo.0x4/",
    "http://foo.1a/",
    "http://1.2.3.09/",
    "http://0xffffffff/",
    "http://0x100000000/",
    "http://%31%32%37.0.0.1/",
    "http://127.0.0.0x1/",
    "http://1..2/",
    "http://.1/",
    // IPv6
    "http://[::]/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:0:0:0:2:0:0:3]/",
    "http://[::ffff:127.0.0.1]/",
    "http://[::1.2.3.4]/",
    "http://[1:2:3:4:5:6:7:8]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1::2::3]/",
    "http://[::1/",
    "http://[:1]/",
    "http://[1:]/",
    "http://[ABCD::EF]:443/",
    "http://[::127.0.0.01]/",
    "http://[::1.2.3]/",
    "http://[::1.2.3.4.5]/",
    "http://[12345::]/",
    "http://[::1]x/",
    "http://[0:1:0:1:0:1:0:1]/",
    "http://[1:0:0:2:0:0:3:4]/",
    // domains and percent-encoding in hosts
    "http://EXAMPLE.com/",
    "http://ex%41mple.com/",
    "http://ex%20ample.com/",
    "http://a b/",
    "http://a<b/",
    "http://a%/",
    "http://a^b/",
    "http://a|b/",
    "http://a.b./",
    "http://a..b/",
    "http://-a_b~!$&'()*+,;=.c/",
    "http://a%25b/",
    // hosts mapped to ASCII as browsers do (UTS #46)
    "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E"
    "0.1:8/",                                                      // full-width 127.0.0.1
    "http://\xEF\xBC\x90\xEF\xBD\x98\xEF\xBC\x97\xEF\xBD\x86.1/",  // full-width 0x7f.1
    "http://%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1/",
    "http://\xC3\xA9xample.com/",
    "http://%C3%A9xample.com/",
    "http://B\xC3\xBC"
    "cher.example/",
    "http://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/",
    "http://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/",
    "http://xn--nxasmq6b.com/",
    "http://XN--NXASMQ6B.com/",
    "http://xn--a.com/",
    "http://xn--/",
    "http://fa\xC3\x9F.de/",
    "http://\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1.gr/",
    "http://a\xE2\x80\x8D"
    "b.com/",  // zero-width joiner out of context
    "http://a\xC2\xAD"
    "b.com/",                        // soft hyphen, mapped away
    "http://\xE2\x84\xAA.com/",      // Kelvin sign
    "http://\xD7\x90\xD7\x91.com/",  // right-to-left label
    "http://a\xD7\x90"
    "1.com/",                    // mixed directions in one label
    "http://\xE2\x91\xA0.com/",  // circled digit one
    "http://ex\xE3\x80\x82"
    "ample.com/",  // ideographic full stop
    "http://%ff.com/",
    "http://\xEF\xBF\xBD.com/",
    "http://a\xEF\xBC\x9C"
    "b/",  // full-width less-than
    "http://-a-.com/",
    "http://ab--c.com/",
    "http://\xF0\x9F\x92\xA9.la/",
    "foo://\xC3\xA9xample.com/",
    "http://1.2.3.\xEF\xBC\x94/",
    // userinfo, paths, queries and fragments with their encode sets
    "http://us er:p@ss:w@rd@h/",
    "http://u^[|]:p;=@h/",
    "http://h/a b\"<>`{}|^/",
    "http://h/%zz/%41",
    "http://h/a/b/../../../c",
    "http://h/a/./b/.%2E/c",
    "http://h/a/%2e%2E/c",
    "http://h/a/%2e%2",
    "http://h/?a b\"<>'#c",
    "http://h/#a b\"<>`'",
    "http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9",
    "http://h/\x01\x7f",
    "http://h?q",
    "http://h#f",
    "ws://h:80/",
    "wss://h:443/",
    "ftp://h:21/",
    "ws://h:443/",
    "https://h:80/",
    // non-special schemes
    "foo://h/p?q#f",
    "foo://H%41/p",
    "foo://h:99/",
    "foo://[::1]/",
    "foo://a b/",
    "foo:/p/../q",
    "foo:opaque path?q#f",
    "foo:  x  ?q",
    "foo:",
    "foo://",
    "foo:///p",
    "foo://@h/",
    "foo://h/..//x",
    "mailto:User@Example.com",
    "javascript:alert(1)",
    "data:text/plain,a b",
    "a+b-c.d:x",
    "1ab:x",
    "blob:http://h:8/x",
    "blob:foo:x",
    "non-special://%41/",
    // file URLs
    "file:///C:/x/../..",
    "file:///C|/x",
    "file://localhost/x",
    "file://LOCALHOST/x",
    "file://h/x",
    "file:/x",
    "file:x",
    "file:C:/x",
    "file://C:/x",
    "file:///",
    "file://[::1]/x",
    "file:\\\\h\\x",
    "file://1.2.3/x",
};

TEST(ParseUrl, AgreesWithNodeOnEveryCase) {
  auto dir = std::filesystem::temp_directory_path();
  // The process id keeps two concurrent runs from writing to the same input file.
  auto input_path = dir / ("velmora-url-cases-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(input_path);
    out << "[";
    for (std::size_t i = 0; i < kDifferentialCases.size(); ++i)
      out << (i ? "," : "") << json_quote(kDifferentialCases[i]);
    out << "]";
  }
  // VELMORA_SOURCE_DIR is joined to the surrounding literals at compile time, so the script path
  // comes from the build, not the working directory.
  std::string command = "node " VELMORA_SOURCE_DIR "/tests/base/url/url_reference.js " + input_path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  int status = ::pclose(pipe);
  // The input file is removed before the status is checked, so a failed Node run does not leave it
  // behind.
  std::filesystem::remove(input_path);
  // Any nonzero exit fails here, including a shell that cannot find node.
  ASSERT_EQ(status, 0) << "node must be on PATH";

  std::vector<std::string> expected;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) expected.push_back(line);
  // Checking the count first keeps the loop below from indexing past expected when the script
  // stops early or prints extra lines.
  ASSERT_EQ(expected.size(), kDifferentialCases.size());
  for (std::size_t i = 0; i < kDifferentialCases.size(); ++i)
    EXPECT_EQ(describe(parse_url(kDifferentialCases[i])), expected[i])
        << "input: " << json_quote(kDifferentialCases[i]);
}

// Each input must fail, and the error text must name the rule that refused it, not just report a
// failure.
TEST(ParseUrl, ErrorTextsNameTheFault) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"http://xn--a.com/", "invalid URL: invalid domain"},
      {"http://a\xE2\x80\x8D"
       "b.com/",
       "invalid URL: invalid domain"},
      {"http://%ff.com/", "invalid URL: invalid domain"},
      {"http://a\xEF\xBC\x9C"
       "b/",
       "invalid URL: forbidden domain code point"},
      {"http://127.0.0.1:65536/", "invalid URL: port out of range"},
      {"http://127.0.0.1:8a/", "invalid URL: invalid port"},
      {"/relative", "invalid URL: missing scheme"},
      {"http://[::1/", "invalid URL: unclosed IPv6 address"},
      {"http://1.2.3.4.5/", "invalid URL: IPv4 address has too many parts"},
      {"http:///", "invalid URL: missing host"},
  };
  for (auto& c : cases) {
    auto url = parse_url(c.input);
    // ASSERT ends the test before error() could be read on a successful result.
    ASSERT_FALSE(url) << c.input;
    EXPECT_EQ(url.error(), c.error);
  }
}

}  // namespace
}  // namespace velmora::base
