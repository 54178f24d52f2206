// The backend's control records: the strict reading of an update request,
// check by check, and the installer hand-off with its absolute-path rule.

#include "shell/control_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures/error_text.hpp"

namespace velmora::shell {
namespace {

using velmora::testing::error_text;

// Tests the strict reading of update control records, the looser watcher check for update
// requests, and the installer hand-off with the absolute-path rule it relies on. Each test is a
// table of input lines and expected outcomes checked in one loop, with the case name or line
// streamed into the failure message. The update cases show the order of the checks: the reader's
// own errors first, then the object shape, then type, txId and digest, then their formats.
const std::string kTx = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kDigest(64, 'a');

// Wraps already-joined members in braces, with no spaces added, so the column numbers expected
// below count from these exact strings.
std::string request(const std::string& members) { return "{" + members + "}"; }
std::string str(const std::string& text) { return "\"" + text + "\""; }

// One row of the update table; a row expecting success must use kTx and kDigest, because the loop
// compares parsed fields against them.
struct RecordCase {
  const char* name;
  std::string line;
  std::string error;  // "" for a record
};

// The "only type and txId" row fails as unsupported rather than as a missing digest, so the
// three-member count is checked before the digest. The "txId key in other case" row, with type
// valid and three members, fails on txId before the digest is looked at.
TEST(ControlRecords, UpdateRequestIsCheckedInOrderAndTheFirstFailureIsTheResult) {
  const std::string tx = "\"txId\":" + str(kTx);
  const std::string digest = "\"digest\":" + str(kDigest);
  const RecordCase cases[] = {
      {"valid", request("\"type\":\"apply\"," + tx + "," + digest), ""},
      {"valid with white space", " { \"digest\" : " + str(kDigest) + " , \"type\":\"apply\", " + tx + " } \r\n", ""},
      {"fourth member", request("\"type\":\"apply\"," + tx + "," + digest + ",\"x\":1"),
       "Unsupported update control record"},
      {"only type and txId", request("\"type\":\"apply\"," + tx), "Unsupported update control record"},
      {"type null", request("\"type\":null," + tx + "," + digest), "Unsupported update control record"},
      {"other type", request("\"type\":\"install\"," + tx + "," + digest), "Unsupported update control record"},
      {"type of other case", request("\"type\":\"Apply\"," + tx + "," + digest), "Unsupported update control record"},
      {"no type, three members", request("\"kind\":\"apply\"," + tx + "," + digest),
       "Unsupported update control record"},
      {"txId key in other case", request("\"type\":\"apply\",\"txid\":" + str(kTx) + "," + digest),
       "Missing update tx id"},
      {"numeric txId", request("\"type\":\"apply\",\"txId\":12345," + digest), "Missing update tx id"},
      {"digest missing", request("\"type\":\"apply\"," + tx + ",\"Digest\":" + str(kDigest)), "Missing update digest"},
      {"digest not a string", request("\"type\":\"apply\"," + tx + ",\"digest\":null"), "Missing update digest"},
      {"uppercase digest", request("\"type\":\"apply\"," + tx + ",\"digest\":" + str(std::string(64, 'A'))),
       "Invalid update control record"},
      {"63-character digest", request("\"type\":\"apply\"," + tx + ",\"digest\":" + str(std::string(63, 'a'))),
       "Invalid update control record"},
      {"65-character digest", request("\"type\":\"apply\"," + tx + ",\"digest\":" + str(std::string(65, 'a'))),
       "Invalid update control record"},
      {"non-hex digest", request("\"type\":\"apply\"," + tx + ",\"digest\":" + str(std::string(63, 'a') + "g")),
       "Invalid update control record"},
      {"uppercase txId",
       request("\"type\":\"apply\",\"txId\":" + str("0F8FAD5B-D9CB-469F-A165-70867728950E") + "," + digest),
       "Invalid update control record"},
      {"dashes moved",
       request("\"type\":\"apply\",\"txId\":" + str("0f8fad5bd-9cb-469f-a165-70867728950e") + "," + digest),
       "Invalid update control record"},
      {"no dashes",
       request("\"type\":\"apply\",\"txId\":" + str("0f8fad5bd9cb469fa16570867728950e0000") + "," + digest),
       "Invalid update control record"},
      // The checks of the record come after the reader's: a repeated key is
      // the strict reader's error, with the place of the repeated key.
      {"repeated key", "{\"type\":\"apply\",\"type\":\"apply\"," + tx + "," + digest + "}",
       "Duplicate JSON key at line 1 column 22"},
      {"array", "[\"apply\"]", "Update control record must be an object"},
      {"string", "\"apply\"", "Update control record must be an object"},
      {"null", "null", "Update control record must be an object"},
      {"text after the value", request("\"type\":\"apply\"," + tx + "," + digest) + " x",
       "trailing characters at line 1 column 140"},
      {"over the size limit",
       request("\"type\":\"apply\"," + tx + "," + digest) + std::string(kControlRecordLimit, ' '), "JSON size limit"},
      {"nested too deep", request("\"type\":" + std::string(65, '[') + std::string(65, ']')), "JSON depth limit"},
  };
  // error_text gives the expected message for a failed parse and the empty string for a record, so
  // one comparison covers both outcomes.
  for (const auto& c : cases) {
    auto record = parse_update_control_record(c.line);
    EXPECT_EQ(error_text(record), c.error) << c.name;
    // The valid row with white space and reordered members must still give the same fields as the
    // compact row.
    if (record) {
      EXPECT_EQ(record->txId, kTx) << c.name;
      EXPECT_EQ(record->digest, kDigest) << c.name;
    }
  }
}

// The watcher only asks whether the line is a single object with a top-level "type" key, whatever
// its value. Key case matters, nesting does not count, and trailing text is refused.
TEST(ControlRecords, WatcherTakesEveryObjectWithATypeMemberAsAnUpdateRequest) {
  const struct {
    std::string line;
    bool request;
  } cases[] = {
      {"{\"type\":null}", true},
      {"{\"type\":3,\"other\":[]}", true},
      {"{\"type\":\"ready\",\"url\":\"http://127.0.0.1:1/\"}", true},
      // The ordinary reader lets a repeated key pass; the strict one refuses
      // it later, as the update error.
      {"{\"type\":\"apply\",\"type\":\"apply\"}", true},
      {"{\"type\":\"apply\"}  \t", true},
      {"{\"Type\":\"apply\"}", false},
      {"{\"inner\":{\"type\":\"apply\"}}", false},
      {"[{\"type\":\"apply\"}]", false},
      {"\"type\"", false},
      {"{\"type\":\"apply\"} trailing", false},
      {"not json", false},
      {std::string(129, '[') + std::string(129, ']'), false},
  };
  // A true result here does not make a valid request; the repeated-key row passes here and fails
  // later with the strict reader's duplicate-key error.
  for (const auto& c : cases) EXPECT_EQ(is_update_request(c.line), c.request) << c.line;
}

// Type must be exactly "install" and path must be a string that keep_absolute_path accepts. With a
// repeated "path" key the last one wins, as the "/opt/last" row shows.
TEST(ControlRecords, InstallerHandoffNeedsTheInstallTypeAndAnAbsolutePath) {
  const struct {
    std::string line;
    std::optional<std::string> program;
  } cases[] = {
      {R"({"type":"install","path":"C:\\Temp\\setup.exe"})", "C:\\Temp\\setup.exe"},
      {R"({"type":"install","path":"/opt/setup","extra":{"a":1}})", "/opt/setup"},
      {R"({"path":"/opt/first","type":"install","path":"/opt/last"})", "/opt/last"},
      {R"({"type":"install","path":"setup.exe"})", std::nullopt},
      {R"({"type":"install","path":"C:setup.exe"})", std::nullopt},
      {R"({"type":"Install","path":"/opt/setup"})", std::nullopt},
      {R"({"type":"apply","path":"/opt/setup"})", std::nullopt},
      {R"({"type":"install","path":7})", std::nullopt},
      {R"({"type":"install"})", std::nullopt},
      {R"({"type":"install","path":"/opt/setup"} x)", std::nullopt},
      {R"(["install","/opt/setup"])", std::nullopt},
  };
  // Any failure gives nullopt, with no error text, so a bad hand-off cannot be told apart from a
  // missing one.
  for (const auto& c : cases) EXPECT_EQ(parse_installer_handoff(c.line), c.program) << c.line;
}

// A drive letter must be followed by a separator ("C:" and "C:Temp" fail), and a digit is not a
// drive ("1:\\Temp"). A leading double separator needs more than a server name. A single backslash
// is rejected, while a single forward slash is accepted.
TEST(ControlRecords, AbsolutePathsHaveADriveWithSeparatorAShareAVerbatimPrefixOrASlash) {
  const struct {
    std::string path;
    bool kept;
  } cases[] = {
      {"C:\\Temp\\setup.exe", true},
      {"c:/Temp/setup.exe", true},
      {"\\\\server\\share\\setup.exe", true},
      {"//server/share/setup.exe", true},
      {"\\\\?\\C:\\Temp\\setup.exe", true},
      {"\\\\.\\pipe\\setup", true},
      {"/opt/velmora/setup", true},
      {"C:Temp\\setup.exe", false},
      {"C:", false},
      {"\\Temp\\setup.exe", false},
      {"\\\\server", false},
      {"setup.exe", false},
      {"./setup", false},
      {"", false},
      {"1:\\Temp", false},
  };
  // An accepted path comes back unchanged, not normalised: "c:/Temp/setup.exe" keeps its
  // lower-case drive and forward slashes.
  for (const auto& c : cases)
    EXPECT_EQ(keep_absolute_path(c.path), c.kept ? std::optional<std::string>(c.path) : std::nullopt) << c.path;
  // An absent path passes straight through as absent, so callers can chain it after an optional
  // lookup.
  EXPECT_EQ(keep_absolute_path(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velmora::shell
