/*
 * Tests validate_file_inventory, check_update_root_paths and sort_entries_by_path, mostly through
 * tables of named cases. Each validation case supplies a files value, a count limit and either the
 * exact expected error or kOk. The cases pin down the order in which checks fire: the count first,
 * then each entry's fields in array order, then duplicates by case-folded path, and file/directory
 * conflicts only after every entry has passed. Separate tests cover the total size limit, path
 * length in UTF-16 units under a root, and the stable byte-order sort.
 */
#include "update_state/inventory/inventory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update_state/inventory/file_entry.hpp"
#include "update_state/inventory/inventory_fixtures.hpp"

namespace velmora::update_state {
namespace {

using testing::file_entry;
using testing::kZeroDigest;
using testing::with_member;
using testing::without_member;

constexpr const char* kOk = "";

// One row of the validation table. Its name becomes the test name, so names must be unique and
// valid as identifiers.
struct InventoryCase {
  std::string name;
  base::JsonValue files;
  std::size_t max;
  const char* error;  // kOk when the inventory is valid
  // Without this, gtest would print the raw bytes of the struct when reporting a failing case.
  friend void PrintTo(const InventoryCase& c, std::ostream* os) { *os << c.name; }
};

base::JsonValue list(std::vector<base::JsonValue> entries) {
  return base::JsonValue(base::JsonList(std::move(entries)));
}

// A missing value, an object holding a list, and an empty list all fail as "File count limit", so
// a usable inventory needs at least one entry. Where an entry breaks several rules, the first in
// field order (path, then size, then the rest) wins. Where several entries are bad, the earliest
// in the array wins, and a bad digest later in the array beats an earlier file/directory conflict.
std::vector<InventoryCase> inventory_cases() {
  // The base valid entry that the single-field variants are derived from.
  const base::JsonValue a = file_entry("a");
  return {
      {"absent", base::JsonValue(), 10, "File count limit"},
      {"object", base::JsonValue(base::JsonObject{{"files", list({a})}}), 10, "File count limit"},
      {"empty", list({}), 10, "File count limit"},
      {"exactly_max", list({file_entry("a"), file_entry("b")}), 2, kOk},
      {"max_plus_one", list({file_entry("a"), file_entry("b"), file_entry("c")}), 2, "File count limit"},
      {"entry_not_object", list({base::JsonValue("a")}), 10, "Missing string: path"},
      {"path_not_string", list({with_member(a, "path", base::JsonValue(5))}), 10, "Missing string: path"},
      {"path_missing", list({without_member(a, "path")}), 10, "Missing string: path"},
      {"unsafe_path", list({file_entry("a\\b")}), 10, "Unsafe update path"},
      {"windows_path", list({file_entry("dir/aux.json")}), 10, "Unsafe Windows update path"},
      {"extra_keys", list({with_member(a, "mode", base::JsonValue("0755"))}), 10, kOk},
      // Case-folded duplicates.
      {"dup_case", list({file_entry("a/B.txt"), file_entry("A/b.txt")}), 10, "Duplicate update path"},
      {"dup_exact", list({file_entry("x"), file_entry("x")}), 10, "Duplicate update path"},
      {"sharp_s_no_dup",
       list({file_entry("stra\xc3\x9f"
                        "e"),
             file_entry("STRASSE")}),
       10, kOk},
      // U+0130 lower-cases to i + U+0307 in the root locale, not to a plain i.
      {"dotted_capital_i_dup", list({file_entry("\xc4\xb0.txt"), file_entry("i\xcc\x87.txt")}), 10,
       "Duplicate update path"},
      {"dotted_capital_i_not_plain_i", list({file_entry("\xc4\xb0.txt"), file_entry("i.txt")}), 10, kOk},
      // Capital sigma at the end of a word becomes final sigma, inside it plain sigma.
      {"final_sigma_dup",
       list({file_entry("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), file_entry("\xce\xbf\xce\xb4\xce\xbf\xcf\x82")}), 10,
       "Duplicate update path"},
      {"final_sigma_not_medial",
       list({file_entry("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), file_entry("\xce\xbf\xce\xb4\xce\xbf\xcf\x83")}), 10, kOk},
      {"medial_sigma_dup", list({file_entry("\xce\xa3\xce\x91.txt"), file_entry("\xcf\x83\xce\xb1.txt")}), 10,
       "Duplicate update path"},
      // A full stop is case-ignorable, so the letters after it make the sigma
      // medial; a slash is not, so a folder name ends the word.
      {"sigma_before_extension_is_medial",
       list({file_entry("\xce\x9f\xce\xa3.txt"), file_entry("\xce\xbf\xcf\x83.txt")}), 10, "Duplicate update path"},
      {"sigma_before_extension_not_final",
       list({file_entry("\xce\x9f\xce\xa3.txt"), file_entry("\xce\xbf\xcf\x82.txt")}), 10, kOk},
      {"sigma_before_slash_is_final", list({file_entry("\xce\x9f\xce\xa3/x"), file_entry("\xce\xbf\xcf\x82/x")}), 10,
       "Duplicate update path"},
      // The Kelvin sign is refused before case folding could merge it with k.
      {"kelvin_sign", list({file_entry("k.txt"), file_entry("\xe2\x84\xaa.txt")}), 10, "Unsafe update path"},
      // Sizes.
      {"size_zero", list({file_entry("a", 0)}), 10, kOk},
      {"size_max", list({file_entry("a", kMaxUpdateFileSize)}), 10, kOk},
      {"size_over", list({file_entry("a", kMaxUpdateFileSize + 1)}), 10, "Invalid number: size"},
      {"size_negative", list({with_member(a, "size", base::JsonValue(-1))}), 10, "Invalid number: size"},
      {"size_float", list({with_member(a, "size", base::JsonValue(10.0))}), 10, "Invalid number: size"},
      {"size_text", list({with_member(a, "size", base::JsonValue("10"))}), 10, "Invalid number: size"},
      {"size_missing", list({without_member(a, "size")}), 10, "Invalid number: size"},
      {"object_size_zero", list({with_member(a, "objectSize", base::JsonValue(0))}), 10, "Invalid number: objectSize"},
      {"object_size_max", list({with_member(a, "objectSize", base::JsonValue(kMaxUpdateFileSize))}), 10, kOk},
      {"object_size_over", list({with_member(a, "objectSize", base::JsonValue(kMaxUpdateFileSize + 1))}), 10,
       "Invalid number: objectSize"},
      // Digests.
      {"sha_upper", list({file_entry("a", 1, std::string(64, 'A'))}), 10, "Invalid SHA256"},
      {"sha_short", list({file_entry("a", 1, std::string(63, 'a'))}), 10, "Invalid SHA256"},
      {"sha_g", list({file_entry("a", 1, std::string(63, 'a') + "g")}), 10, "Invalid SHA256"},
      {"sha_missing", list({without_member(a, "sha256")}), 10, "Missing string: sha256"},
      {"object_sha_missing", list({without_member(a, "objectSha256")}), 10, "Missing string: objectSha256"},
      {"object_sha_upper", list({with_member(a, "objectSha256", base::JsonValue(std::string(64, 'F')))}), 10,
       "Invalid SHA256"},
      // Field order within an entry, and entries in array order.
      {"path_before_size", list({with_member(file_entry("a\\b"), "size", base::JsonValue(-1))}), 10,
       "Unsafe update path"},
      {"first_entry_first", list({with_member(a, "size", base::JsonValue(-1)), file_entry("b\\c")}), 10,
       "Invalid number: size"},
      {"duplicate_before_size", list({file_entry("x"), with_member(file_entry("X"), "size", base::JsonValue(-1))}), 10,
       "Duplicate update path"},
      // Files that are also folders, case-folded, only after every entry passed.
      {"file_dir_conflict", list({file_entry("bin"), file_entry("BIN/tool.exe")}), 10, "File/directory conflict"},
      {"file_dir_conflict_deep", list({file_entry("a/b/c/d"), file_entry("A/B")}), 10, "File/directory conflict"},
      {"no_conflict_with_extension", list({file_entry("bin.exe"), file_entry("bin/tool.exe")}), 10, kOk},
      {"no_conflict_prefix_name", list({file_entry("bin"), file_entry("binary/x")}), 10, kOk},
      {"conflict_after_entry_checks", list({file_entry("bin"), file_entry("bin/tool.exe"), file_entry("z", 1, "bad")}),
       10, "Invalid SHA256"},
  };
}

class ValidateFileInventory : public ::testing::TestWithParam<InventoryCase> {};

TEST_P(ValidateFileInventory, Table) {
  const InventoryCase& c = GetParam();
  auto result = validate_file_inventory(c.files, c.max);
  // An empty expected error means success. The result must then cover every input entry.
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->size(), c.files.as_list().size());
    // Equal data pointers show that the result views the input list rather than copying it, so the
    // input must outlive the result.
    EXPECT_EQ(result->data(), c.files.as_list().data());  // the caller's own elements
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// Names each instantiated test after its case, so a failure reports for example
// "Cases/ValidateFileInventory.Table/dup_case".
INSTANTIATE_TEST_SUITE_P(Cases, ValidateFileInventory, ::testing::ValuesIn(inventory_cases()),
                         [](const auto& test_case) { return test_case.param.name; });

// The builder must emit exactly the five inventory keys, and its output must pass validation with
// a limit of one file.
TEST(FileEntry, BuildsTheInventoryObject) {
  const FileEntry entry{"app/x.js", 0, 1, std::string(64, 'a'), std::string(64, 'b')};
  const base::JsonValue json = file_entry_json(entry);
  EXPECT_EQ(json, base::JsonValue(base::JsonObject{{"path", "app/x.js"},
                                                   {"size", std::uint64_t{0}},
                                                   {"objectSize", std::uint64_t{1}},
                                                   {"sha256", std::string(64, 'a')},
                                                   {"objectSha256", std::string(64, 'b')}}));
  EXPECT_TRUE(validate_file_inventory(base::JsonValue(base::JsonList{json}), 1).has_value());
}

// The pointer form treats a null member as a missing inventory, failing on count like the "absent"
// table case.
TEST(ValidateFileInventory, AbsentMemberPointerIsACountFailure) {
  EXPECT_EQ(validate_file_inventory(nullptr, 10).error(), "File count limit");
  const base::JsonValue files = list({file_entry("a")});
  EXPECT_TRUE(validate_file_inventory(&files, 10).has_value());
}

// File names are unique because i is, and the 50 directory names never equal a file path. This
// makes count the only limit such an inventory can hit.
base::JsonValue numbered_inventory(std::size_t count) {
  base::JsonList entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    entries.push_back(file_entry("dir" + std::to_string(i % 50) + "/file" + std::to_string(i)));
  return base::JsonValue(std::move(entries));
}

TEST(ValidateFileInventory, ApplicationCountLimit) {
  // The tests fix kMaxApplicationFiles in effect at 20000 entries: that many pass and one more
  // fails.
  EXPECT_TRUE(validate_file_inventory(numbered_inventory(20000), kMaxApplicationFiles).has_value());
  EXPECT_EQ(validate_file_inventory(numbered_inventory(20001), kMaxApplicationFiles).error(), "File count limit");
}

TEST(ValidateFileInventory, TotalSizeFromSizesAlone) {
  // Eight files of 512 MiB are exactly 4 GiB; nothing is read from disk.
  base::JsonList entries;
  for (int i = 0; i < 8; ++i) entries.push_back(file_entry("f" + std::to_string(i), kMaxUpdateFileSize));
  EXPECT_TRUE(validate_file_inventory(base::JsonValue(entries), 20).has_value());
  entries.push_back(file_entry("one-more-byte", 1));
  EXPECT_EQ(validate_file_inventory(base::JsonValue(entries), 20).error(), "Total size limit");
  // The total is checked at the entry that crosses it, before that entry's later fields.
  entries.back() = with_member(file_entry("one-more-byte", 1), "objectSize", base::JsonValue(0));
  EXPECT_EQ(validate_file_inventory(base::JsonValue(entries), 20).error(), "Total size limit");
}

// A root of `root_units` UTF-16 units, made of one astral character (two
// units) and ASCII letters.
std::string root_with_units(std::size_t root_units) {
  // "/opt/" is five units and the astral character adds two, hence the 7. For 250 units, 243
  // letters are appended. A root_units below 7 would underflow.
  std::string root = "/opt/\xf0\x9f\x98\x80";  // U+1F600: four bytes, two units
  root.append(root_units - 7, 'r');
  return root;
}

TEST(CheckUpdateRootPaths, ClassicPathLengthInUtf16Units) {
  // Root of 250 units + "/" + 8 units = 259.
  const std::string root = root_with_units(250);
  const base::JsonValue fits = list({file_entry("abcd/efg"), file_entry("x")});
  EXPECT_TRUE(check_update_root_paths(root, fits).has_value());
  const base::JsonValue too_long = list({file_entry("x"), file_entry("abcd/efgh")});
  EXPECT_EQ(check_update_root_paths(root, too_long).error(), "Unsupported MAX_PATH update root: " + root);
  // A character above U+FFFF in the file name counts two units as well.
  const base::JsonValue astral_fits =
      list({file_entry("abcd/\xf0\x9f\x98\x80"
                       "e")});
  EXPECT_TRUE(check_update_root_paths(root, astral_fits).has_value());
  const base::JsonValue astral_over =
      list({file_entry("abcd/\xf0\x9f\x98\x80"
                       "ef")});
  EXPECT_EQ(check_update_root_paths(root, astral_over).error(), "Unsupported MAX_PATH update root: " + root);
}

TEST(CheckUpdateRootPaths, InventoryAndUnicodeFailures) {
  // Root checking runs the full inventory validation first, with the application file limit, so
  // count, duplicate and Unicode errors surface unchanged.
  EXPECT_EQ(check_update_root_paths("/opt/app", list({})).error(), "File count limit");
  EXPECT_EQ(check_update_root_paths("/opt/app", list({file_entry("a"), file_entry("A")})).error(),
            "Duplicate update path");
  EXPECT_EQ(check_update_root_paths("/opt/\xff", list({file_entry("a")})).error(), "Non-Unicode update path");
  EXPECT_EQ(check_update_root_paths("/opt/app", numbered_inventory(20001)).error(), "File count limit");
  EXPECT_TRUE(check_update_root_paths("/opt/app", numbered_inventory(20000)).has_value());
}

// Each expected item is the path text, or "#" plus the tag for an entry whose path is missing or
// not a string.
struct SortCase {
  std::string name;
  std::vector<base::JsonValue> input;
  std::vector<std::string> expected;  // "path" texts, or "#n" for the n-th entry without one
  friend void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }
};

// The tag tells apart entries that sort equal. A null path leaves out the "path" key entirely.
base::JsonValue tagged(int tag, base::JsonValue path) {
  base::JsonObject object{{"tag", base::JsonValue(tag)}};
  if (!path.is_null()) object["path"] = std::move(path);
  return base::JsonValue(std::move(object));
}

// A non-string path, such as the number 7 in one case, is shown by tag, like a missing one.
std::string describe(const base::JsonValue& entry) {
  const base::JsonValue* path = entry.find("path");
  if (path != nullptr && path->is_string()) return path->as_string();
  return "#" + std::to_string(entry.find("tag")->as_u64());
}

class SortEntriesByPath : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortEntriesByPath, Table) {
  base::JsonList entries = GetParam().input;
  sort_entries_by_path(entries);
  std::vector<std::string> got;
  for (const base::JsonValue& entry : entries) got.push_back(describe(entry));
  EXPECT_EQ(got, GetParam().expected);
}

// Ordering is by raw bytes of the path, so "B" precedes "a", "." precedes "/" precedes "0", and
// UTF-8 lead bytes decide over UTF-16 order. Entries without a string path go first, and equal
// keys keep their input order, so the sort is stable.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortEntriesByPath,
    ::testing::Values(
        SortCase{"case_and_prefix",
                 {tagged(0, "b"), tagged(1, "B"), tagged(2, "a/b"), tagged(3, "a")},
                 {"B", "a", "a/b", "b"}},
        SortCase{"bytes_not_code_units",
                 // U+FF21 (EF BC A1) sorts before U+1F600 (F0 ...) by bytes,
                 // although UTF-16 would put the surrogate pair first.
                 {tagged(0, "\xf0\x9f\x98\x80"), tagged(1, "\xef\xbc\xa1"), tagged(2, "z")},
                 {"z", "\xef\xbc\xa1", "\xf0\x9f\x98\x80"}},
        SortCase{"slash_before_letters", {tagged(0, "a0"), tagged(1, "a/b"), tagged(2, "a.b")}, {"a.b", "a/b", "a0"}},
        SortCase{"no_key_first_and_stable",
                 {tagged(0, "b"), tagged(1, base::JsonValue()), tagged(2, base::JsonValue(7)), tagged(3, "a")},
                 {"#1", "#2", "a", "b"}},
        SortCase{
            "equal_keys_keep_order", {tagged(0, "x"), tagged(1, base::JsonValue()), tagged(2, "x")}, {"#1", "x", "x"}},
        SortCase{"empty", {}, {}}),
    [](const auto& test_case) { return test_case.param.name; });

// Tags 0, 2 and 3 share "x" and stay in that order after "a", which the table's shorter case could
// not tell apart from a reversal of just two entries.
TEST(SortEntriesByPath, EqualKeysKeepTheirOrder) {
  base::JsonList entries = {tagged(0, "x"), tagged(1, "a"), tagged(2, "x"), tagged(3, "x")};
  sort_entries_by_path(entries);
  std::vector<std::uint64_t> tags;
  for (const base::JsonValue& entry : entries) tags.push_back(entry.find("tag")->as_u64());
  EXPECT_EQ(tags, (std::vector<std::uint64_t>{1, 0, 2, 3}));
}

}  // namespace
}  // namespace velmora::update_state
