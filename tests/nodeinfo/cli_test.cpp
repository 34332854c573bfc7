// The nodeinfo command run through its entry function on temporary workspaces.
#include <sys/stat.h>

#include <regex>

#include "fixture.h"

namespace nitest {
namespace {

using json = nlohmann::ordered_json;

// Runs nodeinfo commands on a store that starts empty and checks what each leaves behind: its
// output or error text, the JSON document and the operation log. Ok gives the output of a command
// that must succeed, Cmd also exposes failures, and Db and Oplog show what was written. State is
// built up by the commands themselves, so their order within a test matters. Tests of refused
// input take a copy of the document first and compare it afterwards.
class CliTest : public NodeinfoTest {};

// Works on ordered_json, so the keys come back in the order they were written; the comparisons
// therefore check the layout of a record and not just its members.
std::vector<std::string> Keys(const json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(CliTest, NetworkUpdateCreatesManualLineThenMergesOnlyGivenFields) {
  Ok({"n", "u", "-name=eth1", "-bw=100"});
  EXPECT_EQ(Db(), R"({"tables":{"manual":{"name":"manual","network":{"lines":[{"name":"eth1","bandwidth":100}]}}}})");
  // Passes just the address: the stored bandwidth of 100 must survive. The address is then written
  // before the bandwidth although it came later, so the field order is fixed and does not follow
  // the updates.
  Ok({"network", "update", "--name", "eth1", "-ip4", "192.168.1.1"});
  EXPECT_EQ(Db(),
            R"({"tables":{"manual":{"name":"manual","network":{"lines":[{"name":"eth1","v4Address":"192.168.1.1",)"
            R"("bandwidth":100}]}}}})");
  // The default row has a column for each field, with unset text left empty and unset numbers
  // shown as 0.
  EXPECT_EQ(Ok({"n", "q"}), "eth1;100;192.168.1.1;;0;0;0;\n");

  auto log = Oplog();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& e : log) {
    // Must be fatal, because the next line indexes the prefix.
    ASSERT_EQ(e.prefix.size(), 1u);
    // The cast keeps a byte above 127 from turning negative in the comparison.
    EXPECT_EQ(static_cast<uint8_t>(e.prefix[0]), e.length);
    EXPECT_EQ(Keys(e.record), (std::vector<std::string>{"a", "t", "c"}));
    EXPECT_EQ(e.record["a"], "NetworkUpdate");
    // A time in seconds would be about a thousand times smaller and fail here.
    EXPECT_GT(e.record["t"].get<int64_t>(), 1600000000000);  // milliseconds
  }
  EXPECT_EQ(log[0].record["c"].dump(), R"({"lines":[{"name":"eth1","bandwidth":100}]})");
  // Only the fields passed to the update, not the merged line.
  EXPECT_EQ(log[1].record["c"].dump(), R"({"lines":[{"name":"eth1","v4Address":"192.168.1.1"}]})");
}

TEST_F(CliTest, OtherTablesAreNotLoggedAndReadsFallBackToAuto) {
  // Blanks around the table name are dropped, so " auto " selects the auto table.
  Ok({"-t", " auto ", "n", "u", "-name=wan", "-bw=5"});
  Ok({"-table=auto", "s", "u", "-path=/cache", "-size=7"});
  EXPECT_EQ(::access(OplogPath().c_str(), F_OK), -1) << "no log record for the auto table";
  // Without -t a query looks in the manual table first and takes auto when manual has nothing to
  // show.
  EXPECT_EQ(Ok({"n", "q"}), "wan;5;;;0;0;0;\n");
  EXPECT_EQ(Ok({"n", "names"}), "wan");
  EXPECT_EQ(Ok({"s", "paths"}), "/cache");
  // Naming a table turns the fallback off: manual is empty, so the result is one empty line. An
  // unknown table reads the same way and is no error.
  EXPECT_EQ(Ok({"-t", "manual", "n", "q"}), "\n");
  EXPECT_EQ(Ok({"-t", "nosuch", "s", "q"}), "\n");

  // Once manual has lines it wins; a manual table whose list is emptied falls back again.
  Ok({"n", "u", "-name=eth1"});
  // The tables are not merged: one line in manual hides "wan" from auto completely.
  EXPECT_EQ(Ok({"n", "names"}), "eth1");
  Ok({"n", "d", "eth1"});
  EXPECT_EQ(Ok({"n", "names"}), "wan");
  EXPECT_EQ(Ok({"-t=auto", "n", "names"}), "wan");
}

TEST_F(CliTest, EmptyValueIsStoredAndAbsentOptionKeepsValue) {
  Ok({"n", "u", "-name=eth1", "-ip6=2001:db8::1", "-tcpnat=2"});
  // An option given with an empty value overwrites the address, while -tcpnat, which is not given,
  // keeps its 2.
  Ok({"n", "u", "-name=eth1", "-ip6="});
  EXPECT_NE(Db().find(R"("v6Address":"")"), std::string::npos) << Db();
  EXPECT_EQ(Ok({"n", "q", "-o", "name,ip6,tcpnat", "eth1"}), "eth1;;2\n");
  Ok({"n", "u", "-name", "eth2", "-ip4", "", "-tcpnat", "-1"});  // empty and negative as next word
  EXPECT_EQ(Ok({"n", "q", "-o=ip4,tcpnat", "eth2"}), ";-1\n");
  // The empty address is stored as a member of its own, whereas fields that were not passed, such
  // as the bandwidth, are left out.
  EXPECT_NE(Db().find(R"({"name":"eth2","v4Address":"","tcpNatType":-1})"), std::string::npos) << Db();
}

// Facts from scripts may hold bytes that are not UTF-8: each is stored as one U+FFFD, in
// the document and in the operation log alike, and the document stays readable.
TEST_F(CliTest, BytesThatAreNotUtf8AreStoredAsOneReplacementEach) {
  // The UTF-8 form of U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  // The name ends in a three-byte sequence cut off after two bytes, and the address in two bytes
  // that begin no valid sequence here. Each gives two replacements: the count goes by bytes, not
  // by broken characters.
  Ok({"n", "u", "-name=eth\xE2\x82", "-ip4=caf\xE9\xFF"});
  const std::string line = R"({"name":"eth)" + r + r + R"(","v4Address":"caf)" + r + r + R"("})";
  EXPECT_NE(Db().find(line), std::string::npos) << Db();
  EXPECT_EQ(Ok({"n", "q", "-o=name,ip4"}), "eth" + r + r + ";caf" + r + r + "\n");
  auto log = Oplog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].record["c"].dump(), R"({"lines":[)" + line + "]}");
}

TEST_F(CliTest, Ports) {
  Ok({"n", "u", "-name=eth1", "-port=22,80"});
  EXPECT_EQ(Ok({"n", "q", "-o", "port"}), "22,80\n");
  // A new list replaces the old one instead of extending it, and blanks around the numbers are
  // dropped.
  Ok({"n", "u", "-name=eth1", "-port= 443 , 8080"});
  EXPECT_EQ(Ok({"n", "q", "-o", "port"}), "443,8080\n");
  const std::string before = Db();
  const size_t records = Oplog().size();

  struct Case {
    // One bad entry refuses the whole list, as in "80,65536", where 80 alone would be valid. An
    // empty element between commas is an error here, while delete lists skip empty elements.
    std::string port, err;
  } cases[] = {
      {"0", "invalid port 0"},
      {"80,65536", "invalid port 65536"},
      {"-5", "invalid port -5"},
      {"abc", R"(strconv.Atoi: parsing "abc": invalid syntax)"},
      {"22,,80", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"99999999999999999999", R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto r = Cmd({"n", "u", "-name=eth1", "-port=" + c.port});
    EXPECT_FALSE(r.ok) << c.port;
    EXPECT_EQ(r.err, c.err);
  }
  // The refused commands must leave neither a changed document nor a log record.
  EXPECT_EQ(Db(), before);
  EXPECT_EQ(Oplog().size(), records);
}

TEST_F(CliTest, DeleteAndClear) {
  for (const char* n : {"eth1", "eth2", "eth3"}) Ok({"n", "u", std::string("-name=") + n});
  // The list is split at commas, blanks are trimmed, the empty last element is skipped, and a name
  // without a line is no error.
  Ok({"n", "d", "eth1, eth2,nope,"});
  EXPECT_EQ(Ok({"n", "names"}), "eth3");
  Ok({"s", "u", "-path=/a"});
  Ok({"s", "u", "-path=/b"});
  Ok({"s", "d", "/a"});
  EXPECT_EQ(Ok({"s", "paths"}), "/b");

  auto log = Oplog();
  // Three line updates, one delete, two storage updates and one storage delete.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[3].record["a"], "NetworkDelete");
  // The record holds the names that were asked for, so "nope" appears although there was no such
  // line.
  EXPECT_EQ(log[3].record["c"].dump(), R"({"eth1":{},"eth2":{},"nope":{}})");
  EXPECT_EQ(log[4].record["a"], "StorageUpdate");
  // Storage records carry the table name between action and time; network records have no such
  // member.
  EXPECT_EQ(Keys(log[4].record), (std::vector<std::string>{"a", "table", "t", "c"}));
  EXPECT_EQ(log[4].record["table"], "manual");
  EXPECT_EQ(log[4].record["c"].dump(), R"({"path":"/a"})");
  EXPECT_EQ(log[6].record["a"], "StorageDelete");
  EXPECT_EQ(log[6].record["c"].dump(), R"({"/a":{}})");

  Ok({"s", "clear"});
  Ok({"n", "clear"});
  // Clearing keeps the manual table. Storage is left with an empty list, while network loses its
  // list member altogether.
  EXPECT_EQ(Db(), R"({"tables":{"manual":{"name":"manual","storage":{"paths":[]},"network":{}}}})");
  log = Oplog();
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(Keys(log[7].record), (std::vector<std::string>{"a", "table", "t", "c"}));
  EXPECT_EQ(log[7].record["a"], "StorageDelete");
  // Clear is logged under the same action as delete. A null content tells the two apart, so the
  // "c" member has to be present even with nothing in it.
  EXPECT_TRUE(log[7].record["c"].is_null());
  EXPECT_EQ(log[8].record["a"], "NetworkDelete");
  EXPECT_TRUE(log[8].record["c"].is_null());
  EXPECT_EQ(Ok({"n", "q"}), "\n");
}

TEST_F(CliTest, ClearAndDeleteWithoutManualTable) {
  Ok({"s", "clear"});
  EXPECT_EQ(Db(), "{}") << "the document is rewritten";
  Ok({"n", "clear"});
  Ok({"n", "d", "eth1"});
  Ok({"s", "d", "/x"});
  auto log = Oplog();
  // The two records come from the storage clear and the storage delete; the two network commands
  // in between add none.
  ASSERT_EQ(log.size(), 2u) << "storage logs without a record, network does not";
  EXPECT_EQ(log[0].record["a"], "StorageDelete");
  EXPECT_TRUE(log[0].record["c"].is_null());
  EXPECT_EQ(log[1].record["a"], "StorageDelete");
  EXPECT_EQ(log[1].record["c"].dump(), R"({"/x":{}})");
}

TEST_F(CliTest, StoragePathsAndQueryRows) {
  // An empty path is a valid key. It gets its own row in the query, ";;0", but is left out of the
  // list that "paths" prints.
  Ok({"s", "u", "-path="});
  // The percent sign must come out unchanged, which would fail if the path were used as a format
  // string.
  Ok({"storage", "u", "-path=/data/a%b", "-size=40960", "-type=ssd"});
  Ok({"s", "update", "--path", "/data/a%b", "--size", "10"});  // merges, keeps type
  EXPECT_EQ(Ok({"s", "paths"}), "/data/a%b");
  EXPECT_EQ(Ok({"s", "q"}), ";;0\n/data/a%b;ssd;10\n");
  // Asking for "size,path" still prints the path first: -o chooses columns and does not order
  // them.
  EXPECT_EQ(Ok({"s", "q", "-paths", "-o", "size,path", "/data/a%b"}), "/data/a%b;10\n");
  // An unknown column leaves each row without fields, so the two stored rows give two empty lines.
  // A query that matches no row, as below, gives one.
  EXPECT_EQ(Ok({"s", "q", "-o", "nothing"}), "\n\n");
  EXPECT_EQ(Ok({"s", "q", "/none"}), "\n");
}

TEST_F(CliTest, FieldQueries) {
  // An empty store reads as empty values and is not written.
  EXPECT_EQ(Ok({"meta", "q"}), "id:\nsupplierID:\nclass:\ndesc:\n");
  EXPECT_EQ(Ok({"c", "q"}), "arch:\ncpus:0\nsockets:0\nmodel:0\nmodel-name:\nmhz:0\nmax-mhz:0\nmin-mhz:0\n");
  EXPECT_EQ(Ok({"m", "q"}), "total:0\nfree:0\nbuffers:0\ncached:0\nswap-total:0\nswap-free:0\n");
  EXPECT_EQ(Ok({"sys", "q"}), "kernel:\ndistro:\ncontainer:0\nisp:\nregion:\ncgroup1:0\ncgroup2:0\n");
  // Reading has not created the document.
  EXPECT_EQ(Db(), "");

  Ok({"meta", "u", "-id=100003", "-sid=xxx", "-class=box"});
  // The long name sets the same field as -sid, and the id and class given before stay.
  Ok({"meta", "update", "--supplierID=yyy"});
  // Numbers may be hexadecimal: 0x10 is stored as 16.
  Ok({"c", "u", "-cpus=4", "-arch=arm", "-model-name=Cortex A53", "-max-mhz=1800", "-mhz=0x10"});
  // The swap value is 2^64 - 1, which has to pass through without going by way of a double.
  Ok({"m", "u", "-total=4096", "-free=1024", "-swap-free=18446744073709551615"});
  Ok({"sys", "u", "-cgroup1=1", "-cgroup2=0", "-kernel=5.10", "-container=-1", "-region=eu"});
  struct Case {
    // Fields come out in their fixed order whatever order -o names them in: "desc,id" prints id
    // first. Unknown names are skipped, and "sid" selects the field that is labelled supplierID.
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"meta", "q"}, "id:100003\nsupplierID:yyy\nclass:box\ndesc:\n"},
      {{"meta", "q", "-o", "sid"}, "supplierID:yyy\n"},
      {{"meta", "q", "-o", "desc,id"}, "id:100003\ndesc:\n"},
      {{"cpu", "q", "-o", "mhz,arch,model-name,max-mhz"}, "arch:arm\nmodel-name:Cortex A53\nmhz:16\nmax-mhz:1800\n"},
      {{"m", "q", "-o", "free,total,swap-free"}, "total:4096\nfree:1024\nswap-free:18446744073709551615\n"},
      {{"sys", "q", "-o", "kernel,foo"}, "kernel:5.10\n"},
      {{"sys", "q", "-o", "cgroup1,cgroup2"}, "cgroup1:1\ncgroup2:0\n"},
      {{"sys", "q", "-o", "container,region"}, "container:-1\nregion:eu\n"},
      {{"sys", "q", "-o", " kernel"}, "\n"},  // items are not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(Ok(c.args), c.out) << c.args[0] << " " << c.args.back();
  // An unset desc is written as null, whereas unset fields of the system, CPU and memory records
  // are left out. A zero that was given explicitly, cgroupV2 here, is kept.
  EXPECT_EQ(Db(),
            R"({"metadata":{"id":"100003","supplierID":"yyy","class":"box","desc":null},"status":{"systemInfo":)"
            R"({"kernel":"5.10","container":-1,"cgroupV1":1,"cgroupV2":0,"region":"eu"},"cpu":{"arch":"arm",)"
            R"("cpus":4,"modelName":"Cortex A53","cpuMHz":16,"cpuMaxMHz":1800},"memory":{"total":4096,)"
            R"("free":1024,"swapFree":18446744073709551615}}})");
  // Updates of these records write no operation log.
  EXPECT_EQ(::access(OplogPath().c_str(), F_OK), -1);
}

TEST_F(CliTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {{"n", "u", "-name="}, "missing line name"},
      {{"n", "d", " , "}, "missing line name"},
      {{"n", "d"}, "missing line name"},
      {{"s", "d", ","}, "missing path"},
      {{"s", "u"}, "--path is required"},
      {{"n", "u", "-bw=1"}, "--name is required"},
      {{"s", "u", "-path=/x", "-size=-5"}, R"(invalid value "-5" for flag -size: parse error)"},
      {{"s", "u", "-path=/x", "-size=abc"}, "*"},
      {{"s", "u", "-path=/x", "-foo=1"}, "flag provided but not defined: -foo"},
      {{"n", "q", "-t", "auto"}, "flag provided but not defined: -t"},  // global option after the command
      {{"nosuch"}, "The following argument was not expected: nosuch"},
  };
  for (const auto& c : cases) {
    auto r = Cmd(c.args);
    EXPECT_FALSE(r.ok) << c.args.back();
    // The star is cut off and the rest compared as a prefix. For a lone "*" that prefix is empty
    // and matches anything, so the check for a non-empty message is the one that counts.
    if (c.err.back() == '*') {
      EXPECT_EQ(r.err.substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1)) << r.err;
      EXPECT_FALSE(r.err.empty());
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // None of them opened the store for writing.
  EXPECT_EQ(Db(), "");
}

// A number that does not fit the field it fills fails the whole command with one dated line
// naming the option and the value, and the document stays as it was; the edges of each
// field's range are stored exactly.
TEST_F(CliTest, NumbersOutsideTheirFieldAreRefused) {
  Ok({"c", "u", "-cpus=4"});
  Ok({"n", "u", "-name=eth1", "-bw=100"});
  // Taken after two successful updates, so the comparison covers existing values as well as new
  // ones.
  const std::string before = Db();
  const auto oplog_before = Oplog().size();
  struct Case {
    // Several values sit one past a limit: 4294967296 and 0x100000000 are both 2^32, and
    // 9223372036854775808 is 2^63. Where a valid option comes before the bad one, as -free=1 does,
    // it must not be stored either.
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"m", "u", "-total=18446744073709551616"}, R"(invalid value "18446744073709551616" for flag -total: value out of range)"},
      {{"m", "u", "-free=1", "-swap-free=99999999999999999999999"}, R"(invalid value "99999999999999999999999" for flag -swap-free: value out of range)"},
      {{"c", "u", "-cpus=4294967296"}, R"(invalid value "4294967296" for flag -cpus: value out of range)"},
      {{"c", "u", "-max-mhz=0x100000000"}, R"(invalid value "0x100000000" for flag -max-mhz: value out of range)"},
      {{"c", "u", "-arch=x", "-model=-1"}, R"(invalid value "-1" for flag -model: parse error)"},
      {{"s", "u", "-path=/x", "-size=18446744073709551616"}, R"(invalid value "18446744073709551616" for flag -size: value out of range)"},
      {{"n", "u", "-name=eth1", "-bw=18446744073709551616"}, R"(invalid value "18446744073709551616" for flag -bw: value out of range)"},
      {{"n", "u", "-name=eth1", "-tcpnat=9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -tcpnat: value out of range)"},
      {{"sys", "u", "-container=-9223372036854775809"}, R"(invalid value "-9223372036854775809" for flag -container: value out of range)"},
      {{"sys", "u", "-cgroup1=1e3"}, R"(invalid value "1e3" for flag -cgroup1: parse error)"},
      {{"m", "u", "-buffers="}, R"(invalid value "" for flag -buffers: parse error)"},
  };
  for (const auto& c : cases) {
    auto r = Cmd(c.args);
    EXPECT_FALSE(r.ok) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    // regex_match has to cover the whole text, so a second line on stderr would fail the test.
    EXPECT_TRUE(std::regex_match(r.stderr_text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)")))
        << r.stderr_text;
  }
  EXPECT_EQ(Db(), before);
  EXPECT_EQ(Oplog().size(), oplog_before);

  // The largest 32-bit value is given once in decimal and once in hexadecimal; both read back as
  // 4294967295.
  Ok({"c", "u", "-cpus=4294967295", "-sockets=0xffffffff", "-model=0"});
  Ok({"m", "u", "-total=18446744073709551615"});
  Ok({"sys", "u", "-container=-9223372036854775808", "-cgroup1=9223372036854775807"});
  Ok({"n", "u", "-name=eth1", "-udpnat=-9223372036854775808"});
  EXPECT_EQ(Ok({"c", "q", "-o", "cpus,sockets,model"}), "cpus:4294967295\nsockets:4294967295\nmodel:0\n");
  EXPECT_EQ(Ok({"m", "q", "-o", "total"}), "total:18446744073709551615\n");
  EXPECT_EQ(Ok({"sys", "q", "-o", "container,cgroup1"}), "container:-9223372036854775808\ncgroup1:9223372036854775807\n");
  // The bandwidth still reads 100: neither the refused update above nor the later one, which sets
  // just udpnat, touched it.
  EXPECT_EQ(Ok({"n", "q", "-o", "name,bw,udpnat"}), "eth1;100;-9223372036854775808\n");
}

// The executable always resolves a workspace before dispatching, so these run the entry
// in-process.
TEST_F(CliTest, WorkspaceNotFound) {
  // The empty second argument leaves the command without a workspace. A query and an update fail
  // with the same message.
  EXPECT_EQ(InProcess({"meta", "q"}, "").err, "workspace not found");
  EXPECT_EQ(InProcess({"n", "u", "-name=x"}, "").err, "workspace not found");
}

TEST_F(CliTest, HelpVersionAndCompletion) {
  EXPECT_EQ(Ok({"-v"}), "nodeinfo version 1.0.2\n");
  EXPECT_EQ(Ok({"--version"}), "nodeinfo version 1.0.2\n");
  std::string h = Ok({"s", "u", "-h"});
  EXPECT_NE(h.find("* update/add cache dir info\n* unit of size is MB\nexamples:\n"
                   "nodeinfo s u -path='/your/cache/dir' -size=40960 -type=ssd\n"),
            std::string::npos)
      << h;
  h = Ok({"n", "u", "--help"});
  EXPECT_NE(h.find("* update/add line info\n* unit of bw is Mb\n* port means available ports of the line\n"
                   "examples:\nnodeinfo n u -name=eth1 -bw=100 -ip4='192.168.1.1' -ip6='' -tcpnat=1 -udpnat=1 "
                   "-upnp=1 -port=22,80\n"),
            std::string::npos)
      << h;
  EXPECT_NE(h.find("update network info"), std::string::npos);
  h = Ok({"-h"});
  for (const char* s : {"query info with jq format", "storage info", "network info", "meta", "cpu", "mem", "sys"})
    EXPECT_NE(h.find(s), std::string::npos) << s;
  h = Ok({"n"});  // a group without its subcommand shows its help
  EXPECT_NE(h.find("get all lines name separate by comma"), std::string::npos) << h;
  // One word per line, with a short name right after its long one where there is one; clear and
  // paths have none.
  EXPECT_EQ(Ok({"s", "--generate-bash-completion"}), "update\nu\ndelete\nd\nclear\nquery\nq\npaths\n");
  // Help, version and completion must not create the document.
  EXPECT_EQ(Db(), "");
}

TEST_F(CliTest, GoStyleOptionForms) {
  // One or two dashes, and a value after "=" or as the next word, mean the same. In the first
  // form, -status stands alone before "n", so a switch must not take the following word as its
  // value.
  const std::vector<std::vector<std::string>> forms = {
      {"-status", "n", "u", "-name=eth1", "-bw=1"},
      {"--status=false", "n", "u", "--name=eth1", "--bw=1"},
      {"-status=true", "network", "u", "-name", "eth1", "-bw", "1"},
      {"-log-level=error", "n", "update", "--name", "eth1", "--bw", "1"},
  };
  for (const auto& f : forms) {
    // Starts each form from an empty store; otherwise a form that stored nothing would pass on the
    // result of the one before.
    SetDb("");
    Ok(f);
    EXPECT_EQ(Ok({"n", "q", "-o", "name,bw"}), "eth1;1\n") << f.back();
  }
  // A word after the positional argument is not an option any more.
  EXPECT_EQ(Ok({"n", "q", "eth1", "-o", "name"}), "eth1;1;;;0;0;0;\n");
}

TEST_F(CliTest, JqResults) {
  // A filter does not have to touch the bad value: even "." fails, because the whole document is
  // read into its records first.
  SetDb(R"({"tables":{"manual":{"name":"manual","network":{"lines":[{"name":"eth1","bandwidth":18446744073709551615},)"
        R"({"name":"eth2","v4Address":"<a&b>"}]}}},"status":{"memory":{"total":1000000000000000000000000}}})");
  // The memory record cannot hold 1e24: the document is refused.
  auto bad = Cmd({"jq", "."});
  EXPECT_EQ(bad.err.substr(0, 8), "bad db, ");

  SetDb(R"({"tables":{"manual":{"name":"manual","network":{"lines":[{"name":"eth1","bandwidth":18446744073709551615},)"
        R"({"name":"eth2","v4Address":"<a&b>","tcpNatType":-3}]}}},"status":{"cpu":{"cpus":4}},"x":1})");
  EXPECT_EQ(Ok({"jq", ".tables.manual.network.lines[] | .name"}), "\"eth1\"\n\"eth2\"\n");
  // Keys are sorted by name, the indent is one space, and "<", ">" and "&" are escaped. The
  // bandwidth passes through a double, which rounds 18446744073709551615 up to 2^64, printed in
  // shortest form as 18446744073709552000. The unknown member "x" is gone.
  EXPECT_EQ(Ok({"jq", "."}),
            "{\n \"status\": {\n  \"cpu\": {\n   \"cpus\": 4\n  }\n },\n \"tables\": {\n  \"manual\": {\n"
            "   \"name\": \"manual\",\n   \"network\": {\n    \"lines\": [\n     {\n"
            "      \"bandwidth\": 18446744073709552000,\n      \"name\": \"eth1\"\n     },\n     {\n"
            "      \"name\": \"eth2\",\n      \"tcpNatType\": -3,\n      \"v4Address\": \"\\u003ca\\u0026b\\u003e\"\n"
            "     }\n    ]\n   }\n  }\n }\n}\n");
  struct Case {
    // These pin down number formatting: 1e21 gets an exponent while -1.5e20 is written out in
    // full, and 1e-7 gets one while -0.000001 does not. A filter with no results prints nothing,
    // not even a newline.
    std::string filter, out;
  } cases[] = {
      {"[1e21, 1e-7, 0.5, 100, -0.000001, [], {}]",
       "[\n 1e+21,\n 1e-7,\n 0.5,\n 100,\n -0.000001,\n [],\n {}\n]\n"},
      {".x", "null\n"},  // unknown members are not visible
      {"empty", ""},
      {"\"\\u2028\\n\"", "\"\\u2028\\n\"\n"},
      {"[123456789.125, 0.1 + 0.2, -1.5e20]", "[\n 123456789.125,\n 0.30000000000000004,\n -150000000000000000000\n]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ok({"jq", c.filter}), c.out) << c.filter;

  auto r = Cmd({"jq", ".tables.manual.network.lines[] | if .name == \"eth2\" then error(\"bad line\") else .name end"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "exec error, bad line");
  // The filter had already produced "eth1" before it failed on eth2, so results must be collected
  // and printed after the last one.
  EXPECT_EQ(r.out, "") << "a filter failing part-way prints nothing";
  r = Cmd({"jq", ".[] | .[0]"});
  EXPECT_EQ(r.err.substr(0, 12), "exec error, ") << r.err;
  // The filter itself succeeds here; the failure comes from writing infinity as JSON, so the
  // message has no "exec error" prefix.
  r = Cmd({"jq", "infinite"});
  EXPECT_EQ(r.err, "json: unsupported value: +Inf");
}

TEST_F(CliTest, JqParseErrorComesBeforeTheStore) {
  // Both faults are present, a broken filter and no workspace, and the filter is reported. The
  // valid filter below gets as far as the workspace check.
  auto r = InProcess({"jq", ".[["}, "");
  EXPECT_EQ(r.err.substr(0, 13), "parse error, ") << r.err;
  // The parser's message has to stay on one line.
  EXPECT_EQ(r.err.find('\n'), std::string::npos);
  EXPECT_EQ(InProcess({"jq", "."}, "").err, "workspace not found");
}

}  // namespace
}  // namespace nitest
