// Every record encoder refuses a record that the reader could not read back:
// an unreadable state file would block recovery at every later start.

#include <gtest/gtest.h>

#include <functional>

#include "base/json/reader.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/records/committed.hpp"
#include "update_state/records/intent.hpp"
#include "update_state/records/journal.hpp"

namespace velmora::update_state {
namespace {

// `lists` lists inside one another; the innermost holds `leaf` (or nothing).
base::JsonValue nested(int lists, std::optional<base::JsonValue> leaf) {
  // The innermost list holds `leaf` when there is one and is empty otherwise. For example,
  // nested(3, 7) builds [[[7]]] and nested(1, std::nullopt) builds [].
  base::JsonValue value = leaf ? base::JsonList{*leaf} : base::JsonList{};
  for (int i = 1; i < lists; ++i) value = base::JsonList{value};
  return value;
}

// Sets only the schema and the envelope; every other member keeps its default.
Committed committed_with_envelope(base::JsonValue envelope) {
  Committed c;
  c.schema = 1;
  c.envelope = std::move(envelope);
  return c;
}

// Starts from schema 2 and applies `change`, so each row can place the nested value in one member
// of a RecoveryIntent.
RecoveryIntent recovery_with(std::function<void(RecoveryIntent&)> change) {
  RecoveryIntent r;
  r.schema = 2;
  change(r);
  return r;
}

// The checked encoding and the unchecked text of one record.
struct Outcome {
  Result<std::string> encoded;
  std::string text;
};

template <class R>
Outcome both(const R& record, Result<std::string> (*encode)(const R&), void (*serialize)(const R&, std::string&)) {
  // `encoded` is filled first; `serialize` then writes into `text`, which starts out empty.
  Outcome o{encode(record), {}};
  serialize(record, o.text);
  return o;
}

// Each row puts the nested value in a different member of a record. For every depth and both
// innermost forms, the encoder's verdict must match what the strict reader makes of the unchecked
// text.
TEST(RecordDepth, EncodersRefuseExactlyWhatTheReaderRefuses) {
  struct Row {
    std::string name;
    std::function<Outcome(const base::JsonValue&)> build;
  };
  const std::vector<Row> rows = {
      {"committed envelope",
       [](const base::JsonValue& v) {
         return both(committed_with_envelope(v), encode_committed, serialize_committed);
       }},
      {"committed receipt",
       [](const base::JsonValue& v) {
         Committed c;
         c.receipt = v;
         return both(c, encode_committed, serialize_committed);
       }},
      {"proof envelope inside committed",
       [](const base::JsonValue& v) {
         Committed c;
         // The nested value goes in as the first member of the provenance entry.
         c.legacyProvenance.push_back({v, "legacyBaseline", ""});
         return both(c, encode_committed, serialize_committed);
       }},
      {"journal target envelope",
       [](const base::JsonValue& v) {
         Journal j;
         j.target = committed_with_envelope(v);
         return both(j, encode_journal, serialize_journal);
       }},
      {"intent target envelope",
       [](const base::JsonValue& v) {
         Intent i;
         i.target = committed_with_envelope(v);
         return both(i, encode_intent, serialize_intent);
       }},
      {"recovery previous committed envelope",
       [](const base::JsonValue& v) {
         auto r = recovery_with([&](RecoveryIntent& x) { x.previous = Previous{committed_with_envelope(v)}; });
         return both(r, encode_recovery_intent, serialize_recovery_intent);
       }},
      {"recovery previous legacy descriptor",
       [](const base::JsonValue& v) {
         auto r = recovery_with([&](RecoveryIntent& x) {
           Baseline b;
           b.descriptor = v;
           x.previous = Previous{b};
         });
         return both(r, encode_recovery_intent, serialize_recovery_intent);
       }},
      {"recovery profile receipt",
       [](const base::JsonValue& v) {
         auto r = recovery_with([&](RecoveryIntent& x) { x.profile.receipt = v; });
         return both(r, encode_recovery_intent, serialize_recovery_intent);
       }},
      {"recovery publication files",
       [](const base::JsonValue& v) {
         auto r = recovery_with([&](RecoveryIntent& x) {
           Publication p;
           p.files = v;
           x.publications.push_back(p);
         });
         return both(r, encode_recovery_intent, serialize_recovery_intent);
       }},
  };
  for (const auto& row : rows) {
    int refused = 0;
    for (int lists = 55; lists <= 70; ++lists) {
      for (bool empty_innermost : {false, true}) {
        SCOPED_TRACE(row.name + ", " + std::to_string(lists) + " lists" +
                     (empty_innermost ? ", innermost empty" : ", innermost holds a number"));
        const Outcome o = row.build(nested(lists, empty_innermost ? std::nullopt : std::optional<base::JsonValue>(7)));
        // The unchecked text is read under the state-file size limit, so a failure here reflects
        // only what the reader does with that text.
        auto parsed = base::parse_strict_json(o.text, kStateFileLimit);
        if (o.encoded) {
          // When the encoder accepts a record, its text must be byte-for-byte the serializer's
          // text. The only thing the check adds is the refusal.
          EXPECT_EQ(*o.encoded, o.text);
          EXPECT_TRUE(parsed.has_value()) << "written but unreadable: " << parsed.error();
        } else {
          ++refused;
          EXPECT_EQ(o.encoded.error(), "JSON depth limit");
          // ASSERT rather than EXPECT, because the next line reads `parsed.error()` and must only
          // run when an error is present.
          ASSERT_FALSE(parsed.has_value()) << "refused although readable";
          EXPECT_EQ(parsed.error(), "JSON depth limit");
        }
      }
    }
    // The range straddles the limit for every placement.
    EXPECT_GT(refused, 0) << row.name;
    // Fewer than 32 refusals means at least one depth was accepted for this placement.
    EXPECT_LT(refused, 32) << row.name;
  }
}

TEST(RecordDepth, BoundaryOfACommittedEnvelope) {
  // The envelope stands at level 1, so 63 lists around a number reach level
  // 64 and are accepted; 64 lists put the number at level 65.
  EXPECT_TRUE(encode_committed(committed_with_envelope(nested(63, 7))).has_value());
  // 64 lists around a number put the number at level 65, one past the limit.
  auto refused = encode_committed(committed_with_envelope(nested(64, 7)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "JSON depth limit");
  // An empty list may stand at level 64 itself.
  EXPECT_TRUE(encode_committed(committed_with_envelope(nested(64, std::nullopt))).has_value());
  // With 65 empty lists, the innermost list itself stands at level 65, so the record is refused
  // even though nothing is inside it.
  EXPECT_FALSE(encode_committed(committed_with_envelope(nested(65, std::nullopt))).has_value());
}

}  // namespace
}  // namespace velmora::update_state
