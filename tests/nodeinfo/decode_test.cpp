// The one-pass document decoder against the tree decoder: whatever the one-pass decoder takes
// must decode to the very same records, and every document it refuses still gets the tree
// decoder's result and error text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nodeinfo/model.h"

namespace {

using namespace zorvane::nodeinfo;
using namespace std::string_literals;

// Every member of the schema, written by the store's own encoder.
std::string FullDocument() {
  NodeInfo n;
  n.GetMetaInfo() = Metadata{"100003", "sup", std::nullopt, "d\"\\\n<é>"};
  n.GetSysInfo() = SystemInfo{"5.10", "debian", 1, -2, 0, "isp", "region"};
  n.GetCPUInfo() = CpuInfo{"arm64", 4, 1, 4294967295u, "Cortex", 1800, 2000, 0};
  n.GetMemInfo() = MemInfo{4096, 1024, 1, 2, 999999999999999999ull, 0};
  n.status->storage = std::make_shared<StorageInfo>();
  n.status->network = std::make_shared<NetworkInfo>();
  n.status->network->Lines.push_back(LineInfo{"s0", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt, std::nullopt});
  auto st = n.GetStorgae("auto", true);
  st->Paths = std::vector<PathInfo>{{"/a", "ssd", 40960}, {std::nullopt, std::nullopt, std::nullopt}, {"", "", 0}};
  n.GetStorgae("empty", true)->Paths = std::vector<PathInfo>{};
  auto net = n.GetNetworkInfo(kManualTable, true);
  net->Lines.push_back(LineInfo{"eth0", "192.168.1.1", "2001:db8::1", 1, -1, 0, 100, std::vector<int64_t>{22, 80}});
  net->Lines.push_back(LineInfo{std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0,
                                std::vector<int64_t>{-5}});
  n.tables["x y\t"] = Table{"", nullptr, nullptr};
  return EncodeNodeInfo(n);
}

std::string Fast(const std::string& text, bool& taken, Keep keep = Keep::All) {
  NodeInfo n;
  taken = DecodeNodeInfoFast(text, n, keep);
  return taken ? EncodeNodeInfo(n) : std::string();
}

// The document without its storage and network lists.
std::string RecordsOf(const std::string& encoded) {
  NodeInfo n;
  EXPECT_TRUE(DecodeNodeInfoFast(encoded, n));
  n.overrides.reset();
  n.tables.clear();
  if (n.status) {
    n.status->storage.reset();
    n.status->network.reset();
  }
  return EncodeNodeInfo(n);
}

std::string Tree(const std::string& text, bool& ok) {
  auto r = DecodeNodeInfoTree(text);
  ok = r.has_value();
  return ok ? EncodeNodeInfo(*r) : r.error().msg;
}

TEST(DecodeTest, TakesWhatTheStoreWritesAndReadsItBackUnchanged) {
  const std::string doc = FullDocument();
  bool taken = false;
  EXPECT_EQ(Fast(doc, taken), doc);
  EXPECT_TRUE(taken);

  std::string records = Fast(doc, taken, Keep::RecordsOnly);
  EXPECT_TRUE(taken);
  EXPECT_EQ(records, RecordsOf(doc));
  EXPECT_NE(records.find("Cortex"), std::string::npos);
  EXPECT_EQ(records.find("eth0"), std::string::npos);
}

TEST(DecodeTest, AgreesWithTheTreeOnValidDocuments) {
  struct Case {
    std::string doc;
    bool taken;  // whether the one-pass decoder reads it itself
  };
  const std::vector<Case> cases = {
      {"null", true},
      {" \r\n\t{ } ", true},
      {R"({"metadata":null,"status":null,"overrides":null,"tables":null})", true},
      {R"({"metadata":{"id":null,"desc":""},"status":{"cpu":{"cpus":null},"memory":{}}})", true},
      // unknown members of every kind, at every level, are checked and ignored
      {R"({"zz":[1,-0,true,false,null,"s",{"a":[{}]}],"status":{"x":{"y":[]},"systemInfo":{"q":1}}})", true},
      {R"({"zz":[0.5,-1e+3,2E-2]})", false},
      // escapes and UTF-8, in values and keys
      {R"({"metadata":{"id":"\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\","cl\u0061ss":"é€😀","desc":"\u0000"}})", true},
      // a known key given twice: the tree keeps the last one only
      {R"({"metadata":{"id":"a","id":"b"}})", false},
      {R"({"metadata":{"id":"a"},"metadata":null})", false},
      {R"({"tables":{"manual":{"network":{"lines":[{"name":"e","availablePorts":[1],"availablePorts":null}]}}}})",
       false},
      // a table name given twice keeps its last table
      {R"({"tables":{"t":{"name":"1"},"t":{"name":"2"}}})", true},
      // nulls inside lists
      {R"({"tables":{"a":null,"b":{"storage":{"paths":[null,{"path":null}]},"network":{"lines":[null]}}}})", true},
      {R"({"tables":{"a":{"network":{"lines":[{"name":"e","availablePorts":[null,3]}]}}}})", true},
      // range limits
      {R"({"status":{"cpu":{"cpus":4294967295},"systemInfo":{"container":-922337203685477580}}})", true},
      {R"({"status":{"systemInfo":{"container":-9223372036854775808}}})", false},
      {R"({"status":{"memory":{"total":18446744073709551615},"systemInfo":{"cgroupV1":9223372036854775807}}})", false},
      {R"({"overrides":{"storage":{"paths":[]},"network":{"lines":[]}}})", true},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"{}\x00trailing"s, false},
  };
  for (const auto& c : cases) {
    bool taken = false, ok = false;
    std::string fast = Fast(c.doc, taken);
    std::string tree = Tree(c.doc, ok);
    ASSERT_TRUE(ok) << c.doc << ": " << tree;
    EXPECT_EQ(taken, c.taken) << c.doc;
    if (taken) {
      EXPECT_EQ(fast, tree) << c.doc;
    }
    auto d = DecodeNodeInfo(c.doc);
    ASSERT_TRUE(d.has_value()) << c.doc;
    if (c.doc.find("overrides") == std::string::npos) {
      EXPECT_EQ(EncodeNodeInfo(*d), tree) << c.doc;
    }
  }
}

TEST(DecodeTest, RefusesWhatTheTreeRejectsAndKeepsItsErrorText) {
  const std::vector<std::string> docs = {
      R"({"metadata":)",
      R"({"metadata":{}} x)",
      R"({"metadata":{},})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":1e999})",
      R"({"a":123456789012345678901234567890e999})",
      R"({"a":"\x"})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00"})",
      R"({"a":"\ud800\u0041"})",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xC0\xAF\"}",
      "{\"a\":\"\xED\xA0\x80\"}",
      "{\"a\":\"\xF4\x90\x80\x80\"}",
      "{\"a\":\"\xE2\x82\"}",
      R"({"a":tru})",
      R"([1])",
      R"("x")",
      R"({"status":{"cpu":{"cpus":-1}}})",
      R"({"status":{"cpu":{"cpus":4294967296}}})",
      R"({"status":{"memory":{"total":1.5}}})",
      R"({"status":{"memory":{"total":18446744073709551616}}})",
      R"({"status":{"systemInfo":{"container":9223372036854775808}}})",
      R"({"metadata":{"id":5}})",
      R"({"metadata":[]})",
      R"({"tables":{"x":{"network":{"lines":{}}}}})",
      R"({"tables":{"x":{"name":3}}})",
      R"({"tables":[]})",
      R"({"overrides":[]})",
      R"({"tables":{"x":{"storage":{"paths":[1]}}}})",
      R"({"tables":{"x":{"network":{"lines":[{"availablePorts":["1"]}]}}}})",
  };
  for (const std::string& doc : docs) {
    bool taken = true, ok = true;
    Fast(doc, taken);
    std::string tree = Tree(doc, ok);
    EXPECT_FALSE(taken) << doc;
    ASSERT_FALSE(ok) << doc;
    auto d = DecodeNodeInfo(doc);
    ASSERT_FALSE(d.has_value()) << doc;
    EXPECT_EQ(d.error().msg, tree) << doc;
  }
}

// Random edits of a full document: the one-pass decoder may refuse more than it must, but
// never takes a document the tree rejects nor reads one differently; reading the records only
// takes and refuses the same documents.
TEST(DecodeTest, RandomEditsNeverMakeTheDecodersDisagree) {
  const std::string base = FullDocument();
  const std::string alphabet = "{}[]\",:\\/0123456789.eE+- \tnulltruefalse\x00\x01\x7f\x80\xbf\xc3\xa9\xed\xf0\xff"
                               "uUdD"s;
  std::mt19937 rng(20240601);
  int taken_count = 0, refused = 0;
  for (int i = 0; i < 20000; i++) {
    std::string doc = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; e++) {
      size_t pos = rng() % doc.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0: doc[pos] = c; break;
        case 1: doc.insert(doc.begin() + static_cast<long>(pos), c); break;
        case 2: doc.erase(pos, 1 + rng() % 3); break;
        default: {
          size_t len = 1 + rng() % 24;
          doc.insert(pos, doc.substr(rng() % doc.size(), len));
        }
      }
      if (doc.empty()) doc = "{}";
    }
    bool taken = false, ok = false;
    std::string fast = Fast(doc, taken);
    std::string tree = Tree(doc, ok);
    bool records_taken = false;
    std::string records = Fast(doc, records_taken, Keep::RecordsOnly);
    ASSERT_EQ(records_taken, taken) << doc;
    if (taken) {
      taken_count++;
      ASSERT_TRUE(ok) << "taken but the tree rejects it (" << tree << "): " << doc;
      ASSERT_EQ(fast, tree) << doc;
      ASSERT_EQ(records, RecordsOf(fast)) << doc;
    } else {
      refused++;
    }
  }
  // Both sides must be exercised for the comparison to mean anything.
  EXPECT_GT(taken_count, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
