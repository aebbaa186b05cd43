#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/PropertyList.h"
#include "tests/support/TestEnv.h"

extern char** environ;

using namespace kavlo;

namespace {

namespace fs = std::filesystem;

// ---- Python's plistlib as the independent reader and writer -------------------------------

struct PythonRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `python3 -c script args...` (no shell), output captured through files.
PythonRun runPython(const fs::path& dir, const std::string& script, const std::vector<std::string>& args) {
    const std::string outPath = (dir / "py.out").string(), errPath = (dir / "py.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {"python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    PythonRun r;
    pid_t pid;
    if (posix_spawnp(&pid, "python3", &actions, nullptr, cargv.data(), environ) == 0) {
        int ws = 0;
        waitpid(pid, &ws, 0);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = test::readFile(outPath);
    r.err = test::readFile(errPath);
    return r;
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// The same values in Python and in C++: every kind, the integer widths of the binary form,
// dates on both sides of 2001, empty and non-ASCII strings and keys, nesting.
const char* kPythonValues = R"PY(
import datetime, plistlib, sys
D = datetime.datetime
value = {
    "int_zero": 0, "int_small": 7, "int_neg": -1, "int_neg_big": -123456789012,
    "int_min": -2**63, "int_max": 2**63 - 1, "int_u8": 255, "int_u16": 65535,
    "int_u32": 4294967295, "int_over32": 4294967296,
    "real": 3.25, "real_neg": -0.1, "real_integral": 2.0, "real_tiny": 5e-324,
    "real_huge": 1.7976931348623157e308, "real_array": [3.0, -2.5],
    "true": True, "false": False,
    "date_epoch": D(2001, 1, 1), "date_moon": D(1969, 7, 20, 20, 17, 40),
    "date_leap": D(2024, 2, 29, 23, 59, 59), "date_1900": D(1900, 1, 1),
    "date_last": D(9999, 12, 31, 23, 59, 59), "date_first": D(1, 1, 1),
    "data_empty": b"", "data_bytes": bytes(range(256)),
    "string_empty": "", "string": "plain", "string_markup": "a<b & c>d ]]> &amp;",
    "string_unicode": "Gr\u00fc\u00dfe, \u65e5\u672c\u8a9e \U0001F642",
    "string_ws": "  lead\ttab\nline  ",
    "\u00fcn\u00efc\u00f6d\u00e9 key": "v", "\U0001F642": 1,
    "nested": {"a": [1, [2, [3, {}]], []], "b": {"c": {"d": "deep"}}},
    "mixed": [1, "two", True, b"\x00", D(2001, 1, 1, 0, 0, 1), {}],
}
)PY";

Value everyKind() {
    Dictionary d;
    d["int_zero"] = 0;
    d["int_small"] = 7;
    d["int_neg"] = -1;
    d["int_neg_big"] = std::int64_t{-123456789012};
    d["int_min"] = std::numeric_limits<std::int64_t>::min();
    d["int_max"] = std::numeric_limits<std::int64_t>::max();
    d["int_u8"] = 255;
    d["int_u16"] = 65535;
    d["int_u32"] = std::int64_t{4294967295};
    d["int_over32"] = std::int64_t{4294967296};
    d["real"] = 3.25;
    d["real_neg"] = -0.1;
    d["real_integral"] = 2.0;
    d["real_tiny"] = 5e-324;
    d["real_huge"] = 1.7976931348623157e308;
    d["real_array"] = Array{3.0, -2.5};
    d["true"] = true;
    d["false"] = false;
    d["date_epoch"] = Date{0};
    d["date_moon"] = Date{-992490140};
    d["date_leap"] = Date{730943999};
    d["date_1900"] = Date{-3187296000.0};
    d["date_last"] = Date{252423993599.0};
    d["date_first"] = Date{-63113904000.0};
    d["data_empty"] = Data{};
    Data bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    d["data_bytes"] = bytes;
    d["string_empty"] = "";
    d["string"] = "plain";
    d["string_markup"] = "a<b & c>d ]]> &amp;";
    d["string_unicode"] = "Gr\u00fc\u00dfe, \u65e5\u672c\u8a9e \U0001F642";
    d["string_ws"] = "  lead\ttab\nline  ";
    d["\u00fcn\u00efc\u00f6d\u00e9 key"] = "v";
    d["\U0001F642"] = 1;
    d["nested"] =
        dict({{"a", Array{1, Array{2, Array{3, Dictionary{}}}, Array{}}}, {"b", dict({{"c", dict({{"d", "deep"}})}})}});
    d["mixed"] = Array{1, "two", true, Data{0}, Date{1}, Dictionary{}};
    return Value(std::move(d));
}

// Names the entries that differ, so a failure says which kind broke.
void expectSameEntries(const Value& expected, const Value& actual, const std::string& context) {
    ASSERT_TRUE(actual.isDictionary()) << context;
    for (const auto& [key, v] : *expected.asDictionary()) {
        const Value* got = actual.find(key);
        if (!got) {
            ADD_FAILURE() << context << ": missing " << key;
            continue;
        }
        EXPECT_TRUE(*got == v) << context << ": " << key << " differs (got " << Value::kindName(got->kind()) << ")";
    }
    EXPECT_EQ(actual.asDictionary()->size(), expected.asDictionary()->size()) << context;
}

// ---- a small writer for hand-made binary plists -------------------------------------------

std::string be(std::uint64_t v, unsigned width) {
    std::string s;
    for (unsigned i = width; i-- > 0;) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

struct Bplist {
    std::vector<std::string> objects;  // encoded objects, refs are indices
    unsigned refSize = 1;
    unsigned offsetSize = 1;
    std::uint64_t top = 0;
    // Trailer overrides, to make broken files.
    std::optional<std::uint64_t> count, tableOffset;
    std::function<void(std::vector<std::uint64_t>&)> editOffsets;

    std::string ref(std::uint64_t r) const { return be(r, refSize); }
    std::string bytes() const {
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const auto& o : objects) {
            offsets.push_back(out.size());
            out += o;
        }
        if (editOffsets) editOffsets(offsets);
        const std::uint64_t table = out.size();
        for (auto off : offsets) out += be(off, offsetSize);
        out += std::string(6, '\0');
        out.push_back(static_cast<char>(offsetSize));
        out.push_back(static_cast<char>(refSize));
        out += be(count.value_or(objects.size()), 8);
        out += be(top, 8);
        out += be(tableOffset.value_or(table), 8);
        return out;
    }
};

Bplist objects(std::vector<std::string> list) {
    Bplist b;
    b.objects = std::move(list);
    return b;
}

std::string marker(unsigned m) { return std::string(1, static_cast<char>(m)); }
std::string asciiObject(const std::string& s) { return marker(0x50 | static_cast<unsigned>(s.size())) + s; }

class PropertyListFiles : public ::testing::Test {
protected:
    test::TempRoot root;
    fs::path file(const std::string& name) const { return root.path() / name; }
};

}  // namespace

// ---- interoperability with plistlib --------------------------------------------------------

TEST_F(PropertyListFiles, PlistlibReadsWhatWeWrite) {
    writeFile(file("ours.plist"), PropertyList::toXML(everyKind()));
    const std::string check = std::string(kPythonValues) + R"PY(
with open(sys.argv[1], "rb") as f:
    loaded = plistlib.load(f)
bad = [k for k in set(value) | set(loaded) if loaded.get(k) != value.get(k)]
for k in bad:
    print(repr(k), repr(value.get(k)), "!=", repr(loaded.get(k)))
sys.exit(1 if bad else 0)
)PY";
    auto r = runPython(root.path(), check, {file("ours.plist").string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(PropertyListFiles, WeReadWhatPlistlibWritesInBothFormats) {
    const std::string dump = std::string(kPythonValues) + R"PY(
with open(sys.argv[1], "wb") as f:
    plistlib.dump(value, f, fmt=plistlib.FMT_XML)
with open(sys.argv[2], "wb") as f:
    plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
)PY";
    auto r = runPython(root.path(), dump, {file("py.xml").string(), file("py.bin").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Value expected = everyKind();
    for (const char* name : {"py.xml", "py.bin"}) {
        auto parsed = PropertyList::parse(test::readFile(file(name)));
        ASSERT_TRUE(parsed) << name << ": " << parsed.error->localizedDescription();
        expectSameEntries(expected, parsed.value, name);
    }
}

// Wider files: over 255 objects (two-byte references), over 64 KiB (four-byte offsets), and a
// date with a fraction, which only the binary form carries.
TEST_F(PropertyListFiles, WeReadLargeBinaryFilesFromPlistlib) {
    const std::string dump = R"PY(
import datetime, plistlib, sys
value = {"many": list(range(1000, 1400)), "blob1": b"a" * 70000, "blob2": b"b" * 70000,
         "strings": ["s%d \u00e9" % i for i in range(300)],
         "fraction": datetime.datetime(2001, 1, 1, 0, 0, 0, 500000)}
with open(sys.argv[1], "wb") as f:
    plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
)PY";
    ASSERT_EQ(runPython(root.path(), dump, {file("big.bin").string()}).status, 0);
    const std::string bytes = test::readFile(file("big.bin"));
    ASSERT_GT(bytes.size(), 32u);
    // The fixture must really use the wide forms.
    EXPECT_EQ(bytes[bytes.size() - 26], 4) << "offset size";
    EXPECT_EQ(bytes[bytes.size() - 25], 2) << "reference size";

    auto r = PropertyList::parseBinary(bytes);
    ASSERT_TRUE(r) << r.error->localizedDescription();
    const Array* many = r.value.arrayFor("many");
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->size(), 400u);
    for (std::size_t i = 0; i < many->size(); ++i) ASSERT_EQ((*many)[i], Value(static_cast<std::int64_t>(1000 + i)));
    const Array* strings = r.value.arrayFor("strings");
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(strings->size(), 300u);
    EXPECT_EQ((*strings)[299], Value("s299 \u00e9"));
    EXPECT_EQ(*r.value.dataFor("blob2"), Data(70000, 'b'));
    EXPECT_EQ(r.value.find("fraction")->asDate(), Date{0.5});
}

// Our XML is byte for byte what plistlib writes (reals aside: plistlib writes "2.0", we write
// the shortest form "2", as Apple does).
TEST_F(PropertyListFiles, WriterMatchesPlistlibByteForByte) {
    Value v = everyKind();
    for (auto it = v.asDictionary()->begin(); it != v.asDictionary()->end();)
        it = it->first.rfind("real", 0) == 0 ? v.asDictionary()->erase(it) : std::next(it);
    v["deep_data"] = Array{Array{Array{dict({{"d", Data(200, 7)}})}}};
    const std::string script = std::string(kPythonValues) + R"PY(
value = {k: v for k, v in value.items() if not k.startswith("real")}
value["deep_data"] = [[[{"d": bytes([7]) * 200}]]]
sys.stdout.buffer.write(plistlib.dumps(value, fmt=plistlib.FMT_XML))
)PY";
    auto r = runPython(root.path(), script, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(PropertyList::toXML(v), r.out);
    EXPECT_EQ(PropertyList::toXML(Value(Dictionary{})), r.out.substr(0, r.out.find("<dict>")) + "<dict/>\n</plist>\n");
}

// What XML cannot carry comes out as near as it gets, and the document stays readable by
// plistlib and by us.
TEST_F(PropertyListFiles, WriterKeepsTheDocumentValidForAwkwardValues) {
    Value v;
    v["control"] =
        "a\x01"
        "b\x1f"
        "c";
    v["cr"] = "line\r\nnext\r";
    v["bad_utf8"] =
        "x\xff"
        "y\xc3";
    v["overlong"] = "\xc0\xaf";
    v["surrogate"] = "\xed\xa0\x80";
    v["nonchar"] = "\xef\xbf\xbe";
    v["null"] = Value();
    v["date_fraction"] = Date{-0.5};
    v["date_far"] = Date{1e20};
    v["date_nan"] = Date{std::nan("")};
    v["real_nan"] = std::nan("");
    v["real_inf"] = -std::numeric_limits<double>::infinity();
    v["key <&>"] = "<&>";
    const std::string xml = PropertyList::toXML(v);
    writeFile(file("awkward.plist"), xml);

    const std::string fffd = "\xef\xbf\xbd";
    auto parsed = PropertyList::parseXML(xml);
    ASSERT_TRUE(parsed) << parsed.error->localizedDescription() << "\n" << xml;
    EXPECT_EQ(*parsed.value.stringFor("control"), "a" + fffd + "b" + fffd + "c");
    EXPECT_EQ(*parsed.value.stringFor("cr"), "line\r\nnext\r");
    EXPECT_EQ(*parsed.value.stringFor("bad_utf8"), "x" + fffd + "y" + fffd);
    EXPECT_EQ(*parsed.value.stringFor("overlong"), fffd + fffd);
    EXPECT_EQ(*parsed.value.stringFor("surrogate"), fffd + fffd + fffd);
    EXPECT_EQ(*parsed.value.stringFor("nonchar"), fffd + fffd + fffd);
    EXPECT_EQ(*parsed.value.stringFor("null"), "");
    EXPECT_EQ(parsed.value.find("date_fraction")->asDate(), Date{-1});
    EXPECT_EQ(parsed.value.find("date_far")->asDate(), Date{252423993599.0});
    EXPECT_EQ(parsed.value.find("date_nan")->asDate(), Date{0});
    EXPECT_TRUE(std::isnan(*parsed.value.find("real_nan")->asReal()));
    EXPECT_EQ(parsed.value.find("real_inf")->asReal(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parsed.value.stringFor("key <&>"), "<&>");

    const std::string check = R"PY(
import datetime, math, plistlib, sys
with open(sys.argv[1], "rb") as f:
    p = plistlib.load(f)
F = "\ufffd"
ok = (p["control"] == "a" + F + "b" + F + "c" and p["cr"] == "line\r\nnext\r" and p["null"] == ""
      and p["bad_utf8"] == "x" + F + "y" + F and p["key <&>"] == "<&>"
      and p["date_fraction"] == datetime.datetime(2000, 12, 31, 23, 59, 59)
      and math.isnan(p["real_nan"]) and p["real_inf"] == -math.inf)
print(repr(p))
sys.exit(0 if ok else 1)
)PY";
    auto r = runPython(root.path(), check, {file("awkward.plist").string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// ---- XML reading -----------------------------------------------------------------------------

namespace {
std::string plistDoc(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}
}  // namespace

TEST(PropertyListXML, ReadsTheFormsOtherWritersUse) {
    struct Case {
        const char* body;
        Value expected;
    };
    const Case cases[] = {
        {"<integer> 42 </integer>", 42},
        {"<integer>0x1F</integer>", 31},
        {"<integer>+5</integer>", 5},
        {"<integer>-9223372036854775808</integer>", std::numeric_limits<std::int64_t>::min()},
        {"<integer>9223372036854775807</integer>", std::numeric_limits<std::int64_t>::max()},
        {"<real>1</real>", 1.0},
        {"<real>-inf</real>", -std::numeric_limits<double>::infinity()},
        {"<real>+infinity</real>", std::numeric_limits<double>::infinity()},
        {"<real>1e3</real>", 1000.0},
        {"<real>.5</real>", 0.5},
        {"<date>2000-12-31T23:59:59Z</date>", Date{-1}},
        {"<date>1999-12-31T23:59:59Z</date>", Date{-31622401}},
        {"<date>2024-02-29T12:00:00Z</date>", Date{730900800}},
        {"<date>2002Z</date>", Date{31536000}},
        {"<data>\n\tAAEC\n\t/w==\n\t</data>", Data{0, 1, 2, 255}},
        {"<data>AAE</data>", Data{0, 1}},
        {"<data></data>", Data{}},
        {"<string><![CDATA[<x> & y]]></string>", "<x> & y"},
        {"<string>a&amp;b&#x1F642;&#13;</string>", "a&b\U0001F642\r"},
        {"<string/>", ""},
        {"<string>  </string>", "  "},
        {"<dict><!-- note --><key>k</key><?pi x?><true/></dict>", dict({{"k", true}})},
        {"<dict><key>k</key><integer>1</integer><key>k</key><integer>2</integer></dict>", dict({{"k", 2}})},
        {"<dict><key></key><false/></dict>", dict({{"", false}})},
        {"<array><array/><dict/></array>", Array{Array{}, Dictionary{}}},
    };
    for (const auto& c : cases) {
        auto r = PropertyList::parse(plistDoc(c.body));
        ASSERT_TRUE(r) << c.body << ": " << r.error->localizedDescription();
        EXPECT_TRUE(r.value == c.expected) << c.body << " gave " << Value::kindName(r.value.kind());
    }
    auto nan = PropertyList::parse(plistDoc("<real>NaN</real>"));
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan.value.asReal()));
    // A document whose root is the value itself.
    auto bare = PropertyList::parse("<dict><key>a</key><string>b</string></dict>");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare.value, Value(dict({{"a", "b"}})));
}

TEST(PropertyListXML, RefusesMalformedValues) {
    const char* bodies[] = {
        "<integer>9223372036854775808</integer>",
        "<integer>-9223372036854775809</integer>",
        "<integer>18446744073709551615</integer>",
        "<integer>1.5</integer>",
        "<integer></integer>",
        "<integer>0x</integer>",
        "<integer>--1</integer>",
        "<real>abc</real>",
        "<real>1e400</real>",
        "<real>nan(0x1)</real>",
        "<real></real>",
        "<date>2001-02-29T00:00:00Z</date>",
        "<date>2001-13-01T00:00:00Z</date>",
        "<date>2001-01-01T24:00:00Z</date>",
        "<date>2001-01-01 00:00:00Z</date>",
        "<date>2001-01-01T00:00:00</date>",
        "<date>0000-01-01T00:00:00Z</date>",
        "<data>A</data>",
        "<data>AB=C</data>",
        "<data>AAAA=</data>",
        "<data>@@@@</data>",
        "<dict><key>k</key></dict>",
        "<dict><key>a</key><key>b</key><true/></dict>",
        "<dict><string>v</string></dict>",
        "<dict>text<key>k</key><true/></dict>",
        "<array>loose text</array>",
        "<foo/>",
        "<true>x</true>",
        "<string><b/>x</string>",
        "<key>k</key>",
        "",
        "<true/><false/>",
    };
    for (const char* body : bodies) {
        auto r = PropertyList::parse(plistDoc(body));
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error->domain, kPropertyListErrorDomain);
        EXPECT_EQ(r.error->code, kPropertyListReadCorruptError);
        EXPECT_TRUE(r.value.isNull()) << body;
    }
    for (const char* doc : {"", "hello", "<?xml version=\"1.0\"?>", "<plist><string>x</plist>", "\xff\xfe"}) {
        EXPECT_FALSE(PropertyList::parse(doc)) << doc;
    }
    // Descriptions never quote the text: it may be a secret.
    for (const char* element : {"integer", "real", "date", "data"}) {
        const std::string e = element;
        auto r = PropertyList::parse(plistDoc("<" + e + ">s3cr3t!</" + e + ">"));
        ASSERT_FALSE(r) << e;
        EXPECT_EQ(r.error->localizedDescription().find("s3cr3t"), std::string::npos) << e;
    }
    // A NUL byte does not end the document early.
    const std::string withNul = plistDoc("<string>x</string>") + std::string(1, '\0') + "<junk>";
    EXPECT_FALSE(PropertyList::parse(withNul));
    const std::string nulInside = plistDoc(std::string("<string>x\0y</string>", 20));
    EXPECT_FALSE(PropertyList::parse(nulInside));
    // In UTF-16 every other byte is zero; only a zero code unit counts.
    auto utf16 = [](const std::string& ascii) {
        std::string out = "\xfe\xff";
        for (char c : ascii) out += std::string(1, '\0') + c;
        return out;
    };
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>";
    auto wide = PropertyList::parse(utf16(head + "ok</string></plist>"));
    ASSERT_TRUE(wide) << wide.error->localizedDescription();
    EXPECT_EQ(wide.value, Value("ok"));
    EXPECT_FALSE(PropertyList::parse(utf16(head + "ok</string></plist>" + std::string(1, '\0') + "<x>")));
}

TEST(PropertyListXML, RefusesEntityDeclarationsAndNeverFetches) {
    const std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY lol \"lol\">\n"
        "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
        "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
        "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
        "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
        "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
        "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
        "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
        "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
        "]>\n<plist version=\"1.0\"><string>&lol9;</string></plist>\n";
    const std::string documents[] = {
        laughs,
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
        "<plist><string>&xxe;</string></plist>",
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]>"
        "<plist><string>x</string></plist>",
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e \"text\">]><plist><string>x</string></plist>",
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!NOTATION n SYSTEM \"x\"><!ENTITY u SYSTEM \"y\" NDATA n>]>"
        "<plist><string>x</string></plist>",
        // An entity nobody declared.
        "<plist><string>&undeclared;</string></plist>",
        // The same declaration, in UTF-16, so no byte scan could see it.
        [] {
            std::string ascii =
                "<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE plist [<!ENTITY e \"x\">]>"
                "<plist><string>&e;</string></plist>";
            std::string utf16 = "\xfe\xff";
            for (char c : ascii) utf16 += std::string(1, '\0') + c;
            return utf16;
        }(),
    };
    for (const auto& doc : documents) {
        auto r = PropertyList::parse(doc);
        ASSERT_FALSE(r) << doc;
        EXPECT_EQ(r.error->code, kPropertyListReadCorruptError);
        EXPECT_EQ(r.error->localizedDescription().find("root:"), std::string::npos);
    }
    // An external DTD subset (the standard DOCTYPE names one) is never loaded.
    auto r = PropertyList::parse(
        "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"file:///etc/passwd\"><plist><string>x</string></plist>");
    ASSERT_TRUE(r) << r.error->localizedDescription();
    EXPECT_EQ(r.value, Value("x"));
}

TEST(PropertyListXML, RefusesHugeNestingAndOversizedInput) {
    // Just under the default 10 MiB cap: libxml2's own depth limit refuses it, without recursion.
    const std::size_t levels = (10 * 1024 * 1024 - 64) / 15;
    std::string deep = "<plist>";
    deep.reserve(levels * 15 + 32);
    for (std::size_t i = 0; i < levels; ++i) deep += "<array>";
    for (std::size_t i = 0; i < levels; ++i) deep += "</array>";
    deep += "</plist>";
    ASSERT_LE(deep.size(), PropertyListLimits{}.maxBytes);
    EXPECT_FALSE(PropertyList::parse(deep));

    PropertyListLimits small;
    small.maxBytes = 100;
    const std::string doc = plistDoc("<string>" + std::string(40, 'x') + "</string>");
    EXPECT_FALSE(PropertyList::parseXML(doc, small));
    small.maxBytes = doc.size();
    EXPECT_TRUE(PropertyList::parseXML(doc, small));

    PropertyListLimits fewValues;
    fewValues.maxObjects = 3;
    EXPECT_TRUE(PropertyList::parseXML(plistDoc("<array><true/><true/></array>"), fewValues));
    EXPECT_FALSE(PropertyList::parseXML(plistDoc("<array><true/><true/><true/></array>"), fewValues));

    PropertyListLimits fewBytes;
    fewBytes.maxValueBytes = 4;
    EXPECT_TRUE(PropertyList::parseXML(plistDoc("<dict><key>ab</key><data>AAE=</data></dict>"), fewBytes));
    EXPECT_FALSE(PropertyList::parseXML(plistDoc("<dict><key>abc</key><data>AAE=</data></dict>"), fewBytes));
}

// maxDepth counts nested containers the same way in both formats.
TEST(PropertyList, DepthLimitIsExactInBothFormats) {
    constexpr unsigned kLevels = 20;
    std::string xml = "<plist>";
    for (unsigned i = 0; i < kLevels; ++i) xml += "<array>";
    xml += "<true/>";
    for (unsigned i = 0; i < kLevels; ++i) xml += "</array>";
    xml += "</plist>";
    Bplist bin;
    for (unsigned i = 0; i < kLevels; ++i) bin.objects.push_back(marker(0xA1) + bin.ref(i + 1));
    bin.objects.push_back(marker(0x09));

    for (const std::string& bytes : {xml, bin.bytes()}) {
        PropertyListLimits limits;
        limits.maxDepth = kLevels;
        auto ok = PropertyList::parse(bytes, limits);
        ASSERT_TRUE(ok) << ok.error->localizedDescription();
        const Value* v = &ok.value;
        for (unsigned i = 0; i < kLevels; ++i) {
            ASSERT_TRUE(v->isArray() && v->asArray()->size() == 1);
            v = &v->asArray()->front();
        }
        EXPECT_EQ(*v, Value(true));
        limits.maxDepth = kLevels - 1;
        auto refused = PropertyList::parse(bytes, limits);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error->localizedDescription().find("deeper"), std::string::npos);
    }
}

// ---- binary reading --------------------------------------------------------------------------

TEST(PropertyListBinary, ReadsHandMadeObjectsOfEveryMarker) {
    struct Case {
        const char* name;
        Bplist file;
        Value expected;
    };
    Bplist wide;
    wide.refSize = 8;
    wide.offsetSize = 8;
    wide.objects = {marker(0xA2) + be(1, 8) + be(1, 8), marker(0x10) + be(9, 1)};
    const Case cases[] = {
        {"null", objects({marker(0x00)}), Value()},
        {"4-byte real", objects({marker(0x22) + be(0x3FC00000, 4)}), 1.5},
        {"8-byte int is signed", objects({marker(0x13) + be(0xFFFFFFFFFFFFFFFBull, 8)}), -5},
        {"4-byte int is unsigned", objects({marker(0x12) + be(0xFFFFFFFF, 4)}), std::int64_t{4294967295}},
        {"16-byte negative int", objects({marker(0x14) + be(~0ull, 8) + be(0xFFFFFFFFFFFFFFFEull, 8)}), -2},
        {"16-byte small int", objects({marker(0x14) + be(0, 8) + be(77, 8)}), 77},
        {"uid", objects({marker(0x80) + be(5, 1)}), dict({{"CF$UID", 5}})},
        {"long uid with zero padding", objects({marker(0x8F) + be(0, 8) + be(6, 8)}), dict({{"CF$UID", 6}})},
        {"long string length", objects({marker(0x5F) + marker(0x10) + be(16, 1) + std::string(16, 'q')}),
         std::string(16, 'q')},
        {"utf-16 with a pair", objects({marker(0x63) + be(0x00E9, 2) + be(0xD83D, 2) + be(0xDE42, 2)}),
         "\u00e9\U0001F642"},
        {"utf-16 nul", objects({marker(0x61) + be(0, 2)}), std::string(1, '\0')},
        {"shared object twice", objects({marker(0xA2) + be(1, 1) + be(1, 1), marker(0xA0)}), Array{Array{}, Array{}}},
        {"dictionary", objects({marker(0xD1) + be(1, 1) + be(2, 1), asciiObject("k"), marker(0x08)}),
         dict({{"k", false}})},
        {"eight-byte refs and offsets", wide, Array{9, 9}},
    };
    for (const auto& c : cases) {
        auto r = PropertyList::parseBinary(c.file.bytes());
        ASSERT_TRUE(r) << c.name << ": " << r.error->localizedDescription();
        EXPECT_TRUE(r.value == c.expected) << c.name;
    }
}

TEST(PropertyListBinary, RefusesBrokenFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;  // a word the description must carry
    };
    auto make = [](std::function<void(Bplist&)> edit) {
        Bplist b;
        b.objects = {marker(0xA1) + b.ref(1), asciiObject("x")};
        edit(b);
        return b.bytes();
    };
    // 10,000 arrays each holding the next.
    Bplist deep;
    deep.refSize = 2;
    deep.offsetSize = 4;
    for (unsigned i = 0; i < 10000; ++i) deep.objects.push_back(marker(0xA1).append(deep.ref(i + 1)));
    deep.objects.push_back(marker(0x09));
    // 64 arrays each holding the next one twice: a DAG that would expand to 2^64 values.
    Bplist laughs;
    for (unsigned i = 0; i < 64; ++i)
        laughs.objects.push_back(marker(0xA2).append(laughs.ref(i + 1)).append(laughs.ref(i + 1)));
    laughs.objects.push_back(marker(0x09));

    const Case cases[] = {
        {"array holds itself", make([](Bplist& b) { b.objects[0] = marker(0xA1) + b.ref(0); }), "cycle"},
        {"dictionary value is its ancestor", make([](Bplist& b) {
             b.objects = {marker(0xA1) + b.ref(1), marker(0xD1) + b.ref(2) + b.ref(0), asciiObject("k")};
         }),
         "cycle"},
        {"10,000 deep", deep.bytes(), "deeper"},
        {"exponential sharing", laughs.bytes(), "values"},
        {"offset into the table", make([](Bplist& b) { b.editOffsets = [](auto& o) { o[1] = 8 + 2 + 2; }; }), "offset"},
        {"offset into the header", make([](Bplist& b) { b.editOffsets = [](auto& o) { o[1] = 3; }; }), "offset"},
        {"table offset past the end", make([](Bplist& b) { b.tableOffset = 1000; }), "table"},
        {"table offset in the header", make([](Bplist& b) { b.tableOffset = 4; }), "table"},
        {"table runs into the trailer", make([](Bplist& b) { b.count = 40; }), "table"},
        {"object count overflows", make([](Bplist& b) { b.count = 1ull << 62; }), "objects"},
        {"no objects", make([](Bplist& b) { b.count = 0; }), "objects"},
        {"top object out of range", make([](Bplist& b) { b.top = 2; }), "top"},
        {"offset size 3", make([](Bplist& b) { b.offsetSize = 3; }), "offset size"},
        {"reference size 0", make([](Bplist& b) { b.refSize = 0; }), "reference size"},
        {"reference out of range", make([](Bplist& b) { b.objects[0] = marker(0xA1) + b.ref(7); }), "reference"},
        {"string past the end", make([](Bplist& b) { b.objects[1] = marker(0x5F) + marker(0x11) + be(1000, 2); }),
         "past"},
        {"data length near 2^63",
         make([](Bplist& b) { b.objects[1] = marker(0x4F) + marker(0x13) + be(0x7FFFFFFFFFFFFFFFull, 8); }), "past"},
        {"negative length", make([](Bplist& b) { b.objects[1] = marker(0x4F) + marker(0x13) + be(~0ull, 8); }),
         "negative"},
        {"length not an integer", make([](Bplist& b) { b.objects[1] = marker(0x5F) + marker(0x22) + be(0, 4); }),
         "length"},
        {"utf-16 count overflows",
         make([](Bplist& b) { b.objects[1] = marker(0x6F) + marker(0x13) + be(1ull << 62, 8); }), "past"},
        {"array count past the end",
         make([](Bplist& b) { b.objects[0] = marker(0xAF) + marker(0x12) + be(1u << 30, 4); }), "past"},
        {"dictionary key not a string", make([](Bplist& b) {
             b.objects = {marker(0xD1) + b.ref(1) + b.ref(1), marker(0x10) + be(1, 1)};
         }),
         "key"},
        {"lone high surrogate at the end", make([](Bplist& b) { b.objects[1] = marker(0x61) + be(0xD800, 2); }),
         "surrogate"},
        {"lone low surrogate", make([](Bplist& b) { b.objects[1] = marker(0x62) + be(0xDC00, 2) + be(0x41, 2); }),
         "surrogate"},
        {"high surrogate then a letter",
         make([](Bplist& b) { b.objects[1] = marker(0x62) + be(0xD800, 2) + be(0x41, 2); }), "surrogate"},
        {"ascii with a high byte", make([](Bplist& b) { b.objects[1] = asciiObject("\xe9"); }), "ASCII"},
        {"16-byte int past int64", make([](Bplist& b) { b.objects[1] = marker(0x14) + be(0, 8) + be(1ull << 63, 8); }),
         "64 bits"},
        {"16-byte int with bad sign extension",
         make([](Bplist& b) { b.objects[1] = marker(0x14) + be(~0ull, 8) + be(5, 8); }), "64 bits"},
        {"int of 32 bytes", make([](Bplist& b) { b.objects[1] = marker(0x15) + std::string(32, '\0'); }), "integer"},
        {"int cut short", make([](Bplist& b) { b.objects[1] = marker(0x13) + be(1, 2); }), "integer"},
        {"2-byte real", make([](Bplist& b) { b.objects[1] = marker(0x21) + be(0, 2); }), "real"},
        {"date of 4 bytes", make([](Bplist& b) { b.objects[1] = marker(0x32) + be(0, 4); }), "date"},
        {"uid past int64", make([](Bplist& b) { b.objects[1] = marker(0x87) + be(~0ull, 8); }), "UID"},
        {"set", make([](Bplist& b) { b.objects[1] = marker(0xC1) + b.ref(1); }), "marker"},
        {"fill byte", make([](Bplist& b) { b.objects[1] = marker(0x0F); }), "marker"},
        {"unknown marker", make([](Bplist& b) { b.objects[1] = marker(0x70); }), "marker"},
        {"other version", "bplist01" + make([](Bplist&) {}).substr(8), "binary property list"},
        {"too short", "bplist00", "truncated"},
    };
    for (const auto& c : cases) {
        auto r = PropertyList::parse(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error->domain, kPropertyListErrorDomain) << c.name;
        EXPECT_EQ(r.error->code, kPropertyListReadCorruptError) << c.name;
        EXPECT_NE(r.error->localizedDescription().find(c.why), std::string::npos)
            << c.name << ": " << r.error->localizedDescription();
    }
}

TEST_F(PropertyListFiles, RefusesEveryTruncationOfARealFile) {
    const std::string dump = std::string(kPythonValues) + R"PY(
small = {k: v for k, v in value.items() if k != "data_bytes"}
with open(sys.argv[1], "wb") as f:
    plistlib.dump(small, f, fmt=plistlib.FMT_BINARY)
with open(sys.argv[2], "wb") as f:
    plistlib.dump(small, f, fmt=plistlib.FMT_XML)
)PY";
    ASSERT_EQ(runPython(root.path(), dump, {file("small.bin").string(), file("small.xml").string()}).status, 0);
    for (const char* name : {"small.bin", "small.xml"}) {
        const std::string bytes = test::readFile(file(name));
        ASSERT_TRUE(PropertyList::parse(bytes)) << name;
        // The XML's last bytes are the closing tag's line feed, which a prefix may lose.
        const std::size_t keep = std::string(name).find("xml") != std::string::npos ? bytes.size() - 1 : bytes.size();
        for (std::size_t n = 0; n < keep; ++n) {
            auto r = PropertyList::parse(std::string_view(bytes).substr(0, n));
            ASSERT_FALSE(r) << name << " cut at " << n;
            ASSERT_EQ(r.error->code, kPropertyListReadCorruptError);
        }
    }
}

TEST(PropertyListBinary, RefusesOversizedInputAndOutput) {
    Bplist b;
    b.objects = {marker(0xA2) + b.ref(1) + b.ref(1), asciiObject("abcd")};
    const std::string bytes = b.bytes();
    PropertyListLimits limits;
    limits.maxBytes = bytes.size() - 1;
    EXPECT_FALSE(PropertyList::parseBinary(bytes, limits));
    limits = {};
    limits.maxValueBytes = 8;  // "abcd" twice fits
    EXPECT_TRUE(PropertyList::parseBinary(bytes, limits));
    limits.maxValueBytes = 7;
    EXPECT_FALSE(PropertyList::parseBinary(bytes, limits));
    limits = {};
    limits.maxObjects = 2;
    EXPECT_FALSE(PropertyList::parseBinary(bytes, limits));
}

// Our own output read back gives the same value, through both readers' shared expectations.
TEST(PropertyList, OwnXmlRoundTripsEveryKind) {
    const Value v = everyKind();
    auto r = PropertyList::parse(PropertyList::toXML(v));
    ASSERT_TRUE(r) << r.error->localizedDescription();
    expectSameEntries(v, r.value, "round trip");
}
