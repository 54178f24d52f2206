/*
 * Checks how the smaller records kept inside a recovery record are read and written: the installer
 * writer, a recovery root, a metadata snapshot, a publication, a profile plan and a baseline. Each
 * test gives check_cases a list of cases, together with the record's deserialize and serialize
 * functions. A reads case pairs input text with the text expected after reading and writing it
 * back. A refuses case pairs input text with the exact error. Together the cases pin down the
 * object and array forms, which fields may be missing or null, the unknown-key message, and the
 * range and type errors of each field.
 */
#include "update_state/records/recovery_records.hpp"

#include <gtest/gtest.h>

#include "update_state/records/record_cases.hpp"

namespace velmora::update_state {
namespace {

using testing::check_cases;
using testing::reads;
using testing::refuses;

// pid is u32, created is u64, and start is an optional string placed last. The written text always
// uses the order pid, created, start, whatever the input order.
TEST(RecoverySubRecords, InstallerWriter) {
  // The largest values, 4294967295 (2^32−1) and 18446744073709551615 (2^64−1), are accepted, and
  // 4294967296 is refused as one past u32. A float is refused even when it is whole, as with 1.0.
  // 1e20 fails as a float, not as out of range. The array form takes 2 or 3 elements, but the
  // length-1 message names 3. When start is absent, nothing is written for it.
  check_cases(
      {
          reads("the typical writer", R"({"pid":4120,"created":133512345678901234})",
                R"({"pid":4120,"created":133512345678901234})"),
          reads("key order does not matter", R"({"created":1,"pid":7})", R"({"pid":7,"created":1})"),
          reads("array form", "[7,1]", R"({"pid":7,"created":1})"),
          reads("largest values", R"({"pid":4294967295,"created":18446744073709551615})",
                R"({"pid":4294967295,"created":18446744073709551615})"),
          refuses("empty object", "{}", "missing field `pid`"),
          refuses("created missing", R"({"pid":7})", "missing field `created`"),
          reads("with the start that no clock step moves",
                R"({"pid":4120,"created":133512345678901234,"start":"5021@4f7c1a2e-9b3d-4e61-8a05-2d6c9e1f7b30"})",
                R"({"pid":4120,"created":133512345678901234,"start":"5021@4f7c1a2e-9b3d-4e61-8a05-2d6c9e1f7b30"})"),
          reads("array form with the start", R"([7,1,"2@b"])", R"({"pid":7,"created":1,"start":"2@b"})"),
          refuses("unknown key", R"({"pid":7,"created":1,"x":0})",
                  "unknown field `x`, expected one of `pid`, `created`, `start`"),
          refuses("start as a number", R"({"pid":7,"created":1,"start":2})",
                  "invalid type: integer `2`, expected a string"),
          refuses("pid above u32", R"({"pid":4294967296,"created":1})",
                  "invalid value: integer `4294967296`, expected u32"),
          refuses("negative pid", R"({"pid":-1,"created":1})", "invalid value: integer `-1`, expected u32"),
          refuses("pid as float", R"({"pid":1.0,"created":1})", "invalid type: floating point `1.0`, expected u32"),
          refuses("pid as text", R"({"pid":"1","created":1})", R"(invalid type: string "1", expected u32)"),
          refuses("negative creation time", R"({"pid":1,"created":-1})", "invalid value: integer `-1`, expected u64"),
          refuses("creation time as float", R"({"pid":1,"created":1e20})",
                  "invalid type: floating point `1e20`, expected u64"),
          refuses("creation time as null", R"({"pid":1,"created":null})", "invalid type: null, expected u64"),
          refuses("array of one", "[5]", "invalid length 1, expected struct InstallerWriter with 3 elements"),
          refuses("array of four", R"([5,6,"7@b",8])", "invalid length 4, expected fewer elements in array"),
          refuses("a boolean", "true", "invalid type: boolean `true`, expected struct InstallerWriter"),
      },
      deserialize_installer_writer, serialize_installer_writer);
}

TEST(RecoverySubRecords, RecoveryRoot) {
  // original and backup may be missing from the object form, and they come back as explicit nulls.
  // The array form still needs all four elements, nulls included, unlike the installer writer's
  // optional tail. candidate is required. The unknown-key message lists every field in declared
  // order.
  check_cases(
      {
          reads("an entry that had no original or backup",
                R"({"name":"update-seed","original":null,"candidate":"2882400018:8589976561","backup":null})",
                R"({"name":"update-seed","original":null,"candidate":"2882400018:8589976561","backup":null})"),
          reads("optional identities may be missing", R"({"name":"resources","candidate":"1:2"})",
                R"({"name":"resources","original":null,"candidate":"1:2","backup":null})"),
          reads("every identity", R"({"backup":"5:6","candidate":"3:4","name":"resources","original":"1:2"})",
                R"({"name":"resources","original":"1:2","candidate":"3:4","backup":"5:6"})"),
          reads("array form with nulls", R"(["distribution.json",null,"3:4",null])",
                R"({"name":"distribution.json","original":null,"candidate":"3:4","backup":null})"),
          refuses("no candidate", R"({"name":"resources"})", "missing field `candidate`"),
          refuses("array form needs the optional elements", R"(["resources",null,"3:4"])",
                  "invalid length 3, expected struct RecoveryRoot with 4 elements"),
          refuses("an identity that is a number", R"({"name":"resources","candidate":"1:2","original":5})",
                  "invalid type: integer `5`, expected a string"),
          refuses("unknown key", R"({"name":"resources","candidate":"1:2","identity":"x"})",
                  "unknown field `identity`, expected one of `name`, `original`, `candidate`, `backup`"),
      },
      deserialize_recovery_root, serialize_recovery_root);
}

TEST(RecoverySubRecords, MetadataSnapshot) {
  // bytes and parentIdentity may be missing and are written as null, and the array form needs all
  // four. The two cases with an unknown key and a wrong scope both put the unknown key first in
  // the text. Yet "a" gives the unknown-key error and "zz" gives the scope type error. So errors
  // follow sorted key order ("a" < "scope" < "zz"), not the order of the text.
  check_cases(
      {
          reads("an absent file in an absent folder", R"({"scope":"data","path":"skill-store/active.json"})",
                R"({"scope":"data","path":"skill-store/active.json","bytes":null,"parentIdentity":null})"),
          reads("a file with its parent",
                R"({"scope":"install","path":"committed.json","bytes":"e30=","parentIdentity":"1:2"})",
                R"({"scope":"install","path":"committed.json","bytes":"e30=","parentIdentity":"1:2"})"),
          reads("array form of four", R"(["install","committed.json",null,null])",
                R"({"scope":"install","path":"committed.json","bytes":null,"parentIdentity":null})"),
          refuses("array form of two", R"(["install","committed.json"])",
                  "invalid length 2, expected struct MetadataSnapshot with 4 elements"),
          refuses("an unknown key sorts before a wrong scope", R"({"a":1,"scope":5,"path":"p"})",
                  "unknown field `a`, expected one of `scope`, `path`, `bytes`, `parentIdentity`"),
          refuses("a wrong scope sorts before an unknown key", R"({"zz":1,"scope":5,"path":"p"})",
                  "invalid type: integer `5`, expected a string"),
          refuses("bytes as a list", R"({"scope":"data","path":"p","bytes":[]})",
                  "invalid type: sequence, expected a string"),
          refuses("no path", R"({"scope":"data"})", "missing field `path`"),
      },
      deserialize_metadata_snapshot, serialize_metadata_snapshot);
}

TEST(RecoverySubRecords, Publication) {
  // files accepts any JSON value, including an object or null, but it must be present: null and
  // missing are treated differently. parentIdentity must be a non-null string. The nested file
  // entry comes back with its keys reordered alphabetically ("objectSha256" first), so free-form
  // values are written with sorted keys, while the record's own fields keep declared order.
  check_cases(
      {
          reads(
              "a folder with its inventory",
              R"({"path":"skill-store","identity":"1:2","parentIdentity":"3:4","files":[{"size":2,"sha256":"s","path":"a","objectSize":2,"objectSha256":"s"}],"directory":true})",
              R"({"path":"skill-store","identity":"1:2","parentIdentity":"3:4","files":[{"objectSha256":"s","objectSize":2,"path":"a","sha256":"s","size":2}],"directory":true})"),
          reads("files may be any value",
                R"({"path":"p","identity":"i","parentIdentity":"q","files":{},"directory":false})",
                R"({"path":"p","identity":"i","parentIdentity":"q","files":{},"directory":false})"),
          reads("files may be null", R"(["p","i","q",null,false])",
                R"({"path":"p","identity":"i","parentIdentity":"q","files":null,"directory":false})"),
          refuses("a null parent identity",
                  R"({"path":"p","identity":"i","parentIdentity":null,"files":[],"directory":false})",
                  "invalid type: null, expected a string"),
          refuses("no directory flag", R"({"path":"p","identity":"i","parentIdentity":"q","files":[]})",
                  "missing field `directory`"),
          refuses("a directory flag as text",
                  R"({"path":"p","identity":"i","parentIdentity":"q","files":[],"directory":"true"})",
                  R"(invalid type: string "true", expected a boolean)"),
          refuses("no files", R"({"path":"p","identity":"i","parentIdentity":"q","directory":true})",
                  "missing field `files`"),
          refuses("unknown key",
                  R"({"path":"p","identity":"i","parentIdentity":"q","files":[],"directory":true,"size":1})",
                  "unknown field `size`, expected one of `path`, `identity`, `parentIdentity`, `files`, `directory`"),
      },
      deserialize_publication, serialize_publication);
}

TEST(RecoverySubRecords, ProfilePlan) {
  // indexSha and receipt may each be missing or null, and both come back as null, so a null
  // receipt reads the same as no receipt. receipt may be any value, even false, and is written
  // with sorted keys. requiredSets is the one required field and must be a list of strings. The
  // array form needs all 3 elements.
  check_cases(
      {
          reads("an empty profile", R"({"indexSha":null,"receipt":null,"requiredSets":[]})",
                R"({"indexSha":null,"receipt":null,"requiredSets":[]})"),
          reads("only the required list", R"({"requiredSets":[]})",
                R"({"indexSha":null,"receipt":null,"requiredSets":[]})"),
          reads("a null receipt is absent", R"({"receipt":null,"requiredSets":[]})",
                R"({"indexSha":null,"receipt":null,"requiredSets":[]})"),
          reads("a plan with a receipt and sets",
                R"({"indexSha":"ab","receipt":{"schema":1,"id":"r"},"requiredSets":["a","b"]})",
                R"({"indexSha":"ab","receipt":{"id":"r","schema":1},"requiredSets":["a","b"]})"),
          reads("a receipt that is any value", R"({"receipt":false,"requiredSets":[]})",
                R"({"indexSha":null,"receipt":false,"requiredSets":[]})"),
          refuses("empty object", "{}", "missing field `requiredSets`"),
          refuses("a number among the sets", R"({"requiredSets":[1]})", "invalid type: integer `1`, expected a string"),
          refuses("sets given as text", R"({"requiredSets":"x"})", R"(invalid type: string "x", expected a sequence)"),
          refuses("an index digest that is a number", R"({"indexSha":1,"requiredSets":[]})",
                  "invalid type: integer `1`, expected a string"),
          refuses("unknown key", R"({"requiredSets":[],"sets":[]})",
                  "unknown field `sets`, expected one of `indexSha`, `receipt`, `requiredSets`"),
          refuses("array form of two", R"([null,null])",
                  "invalid length 2, expected struct ProfilePlan with 3 elements"),
      },
      deserialize_profile_plan, serialize_profile_plan);
}

TEST(RecoverySubRecords, Baseline) {
  // This record's keys are snake_case (skills_path, raw_base64), so the camel-case spelling is
  // refused as unknown. descriptor may be null, reference may be any value including {}, and
  // raw_base64 may be the empty string. The descriptor and reference objects come back with sorted
  // keys.
  check_cases(
      {
          reads(
              "a baseline with its descriptor",
              R"({"descriptor":{"schema":1,"files":[]},"reference":{"size":2,"sha256":"ab"},"skills_path":"legacy-skills","raw_base64":"e30="})",
              R"({"descriptor":{"files":[],"schema":1},"reference":{"sha256":"ab","size":2},"skills_path":"legacy-skills","raw_base64":"e30="})"),
          reads("a null descriptor", R"({"descriptor":null,"reference":{},"skills_path":"s","raw_base64":""})",
                R"({"descriptor":null,"reference":{},"skills_path":"s","raw_base64":""})"),
          reads("array form", R"([{},{},"s","r"])",
                R"({"descriptor":{},"reference":{},"skills_path":"s","raw_base64":"r"})"),
          refuses("the camel-case key is unknown",
                  R"({"descriptor":{},"reference":{},"skillsPath":"legacy-skills","raw_base64":"e30="})",
                  "unknown field `skillsPath`, expected one of `descriptor`, `reference`, `skills_path`, `raw_base64`"),
          refuses("no reference", R"({"descriptor":{},"skills_path":"s","raw_base64":""})",
                  "missing field `reference`"),
          refuses("a text for the bytes that is a number",
                  R"({"descriptor":{},"reference":{},"skills_path":"s","raw_base64":3})",
                  "invalid type: integer `3`, expected a string"),
      },
      deserialize_baseline, serialize_baseline);
}

}  // namespace
}  // namespace velmora::update_state
