// Runs every row of vectors.txt (its format is described at the top of that file) through the
// generated C++ classes, found by name in the generated pool and factory.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

// One data line of the table. The line number counts from 1 in vectors.txt and names both the test
// case and the failure trace, so a failing row can be found at once.
struct Row {
    int line = 0;
    std::vector<std::string> columns;
};

// Carriage returns count as blanks too, so CRLF line ends do not leak into the last column. The
// early return for an all-blank string is needed because substr would throw if given npos as its
// start.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Only a bar with a space on both sides separates columns, so "a|b" stays in one piece. "opt file
// x | hex 0A" gives "opt file x" and "hex 0A". The result holds at least one column even for a
// line without a bar, which lets the Row test read columns[0] unchecked.
std::vector<std::string> SplitColumns(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find(" | ", start);
        if (bar == std::string::npos) {
            out.push_back(Trim(line.substr(start)));
            return out;
        }
        out.push_back(Trim(line.substr(start, bar - start)));
        start = bar + 3;
    }
}

// The counter sits in the loop header, so skipped lines are counted too and n stays the real line
// number. A file that cannot be opened simply yields no rows; the HasRows test turns that into a
// failure.
std::vector<Row> LoadRows() {
    std::vector<Row> rows;
    std::ifstream in(KST_SOURCE_DIR "/tests/hyv-sdk/pb/vectors.txt");
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        std::string t = Trim(line);
        // A '#' starts a comment only as the first non-blank character; later in a line it is
        // data.
        if (t.empty() || t[0] == '#') continue;
        rows.push_back({n, SplitColumns(t)});
    }
    return rows;
}

// Splits "word rest" into the word and the trimmed rest.
std::pair<std::string, std::string> Head(const std::string& column) {
    // Cuts at the first space only, so names and text-format values keep their own spaces. A
    // column of one word, such as "fail", comes back with an empty rest.
    size_t sp = column.find(' ');
    if (sp == std::string::npos) return {column, {}};
    return {column.substr(0, sp), Trim(column.substr(sp + 1))};
}

// Takes digits of either case and ignores spaces wherever they stand. Empty text gives an empty
// string, which is a valid encoding of a message with no fields set, while nullopt is kept for a
// wrong character or an odd number of digits. Callers must therefore test the optional and not the
// length.
std::optional<std::string> FromHex(const std::string& text) {
    std::string out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : text) {
        if (c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        // For "3c" the value goes from 3 to 3 * 16 + 12 = 60. The casts to unsigned char are there
        // because the cctype functions are undefined for negative char values.
        value =
            value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        if (++nibbles == 2) {
            out.push_back(static_cast<char>(value));
            nibbles = 0;
            value = 0;
        }
    }
    if (nibbles != 0) return std::nullopt;
    return out;
}

// Both sides of a comparison go through this one format, so a mismatch prints as readable bytes.
// The loop variable is unsigned, which keeps the shifted index within 0 to 15: 0x9F picks digits 9
// and 15.
std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Returns null for a name the generated pool does not know. The prototype stays with the factory;
// only the new instance made from it belongs to the caller.
std::unique_ptr<pb::Message> NewMessage(const std::string& name) {
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    if (d == nullptr) return nullptr;
    return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Missing required fields are let through here so that a "partial" row can have a text source.
// Rows that expect bytes check IsInitialized themselves.
bool FromText(const std::string& text, pb::Message* msg) {
    pb::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    return parser.ParseFromString(text, msg);
}

// Equals counts unknown fields as differences, but a message read from the text column has none to
// match them. They are dropped from copies, so the caller's message still has them.
bool EqualIgnoringUnknown(const pb::Message& a, const pb::Message& b) {
    std::unique_ptr<pb::Message> ca(a.New()), cb(b.New());
    ca->CopyFrom(a);
    cb->CopyFrom(b);
    ca->DiscardUnknownFields();
    cb->DiscardUnknownFields();
    return pb::util::MessageDifferencer::Equals(*ca, *cb);
}

// The serialisation path of the RPC frame writer: size first, then the array writer.
std::string SerializeWithCachedSizes(const pb::Message& msg) {
    // ByteSizeLong must run first: besides giving the length, it stores the nested message sizes
    // that the array writer then reads without computing them again.
    std::string out(msg.ByteSizeLong(), '\0');
    auto* begin = reinterpret_cast<uint8_t*>(out.data());
    uint8_t* end = msg.SerializeWithCachedSizesToArray(begin);
    out.resize(static_cast<size_t>(end - begin));
    return out;
}

// The result points into a descriptor owned by the pool, so it must not be freed. An unknown kind
// and an unknown name both give null.
const pb::Message* FindOptions(const std::string& kind, const std::string& name) {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    if (kind == "file") {
        auto* d = pool->FindFileByName(name);
        return d ? &d->options() : nullptr;
    }
    if (kind == "message") {
        auto* d = pool->FindMessageTypeByName(name);
        return d ? &d->options() : nullptr;
    }
    if (kind == "field") {
        auto* d = pool->FindFieldByName(name);
        return d ? &d->options() : nullptr;
    }
    if (kind == "enum") {
        auto* d = pool->FindEnumTypeByName(name);
        return d ? &d->options() : nullptr;
    }
    if (kind == "service") {
        auto* d = pool->FindServiceByName(name);
        return d ? &d->options() : nullptr;
    }
    if (kind == "method") {
        auto* d = pool->FindMethodByName(name);
        return d ? &d->options() : nullptr;
    }
    return nullptr;
}

class Vectors : public ::testing::TestWithParam<Row> {};

// A row reads "msg <type> | hex or text <source> | hex <bytes>, fail or partial", with an optional
// "| text <message>" at the end. The ASSERT macros return from this function only, so a broken row
// stops its own check and nothing else.
void CheckMessageRow(const Row& row) {
    const auto& c = row.columns;
    ASSERT_GE(c.size(), 3u) << "a msg row needs a source and an expectation";
    ASSERT_LE(c.size(), 4u);
    std::string type = Head(c[0]).second;
    std::unique_ptr<pb::Message> msg = NewMessage(type);
    ASSERT_NE(msg, nullptr) << "no message type " << type << " in the generated pool";

    auto [source_kind, source] = Head(c[1]);
    auto [expect_kind, expect] = Head(c[2]);

    // Stays unset for a text source, and the branches below use that to tell the two sources
    // apart. Hex is only decoded at this point, because the expectation decides whether it gets
    // the checking or the partial parse.
    std::optional<std::string> source_bytes;
    if (source_kind == "hex") {
        source_bytes = FromHex(source);
        ASSERT_TRUE(source_bytes) << "bad hex: " << source;
    } else {
        ASSERT_EQ(source_kind, "text") << "source must be hex or text";
        ASSERT_TRUE(FromText(source, msg.get())) << "bad text format: " << source;
    }

    if (expect_kind == "hex") {
        std::optional<std::string> want = FromHex(expect);
        ASSERT_TRUE(want) << "bad hex: " << expect;
        if (source_bytes) {
            ASSERT_TRUE(msg->ParseFromArray(source_bytes->data(), static_cast<int>(source_bytes->size())))
                << "checking parse failed";
        }
        // For a text source this is the first check for missing required fields, as FromText
        // accepts them.
        ASSERT_TRUE(msg->IsInitialized()) << msg->InitializationErrorString();
        // The two serialisation paths must agree byte for byte with the table, so a difference
        // between them shows up as well.
        EXPECT_EQ(ToHex(SerializeWithCachedSizes(*msg)), ToHex(*want));
        EXPECT_EQ(ToHex(msg->SerializeAsString()), ToHex(*want));
        // The expected bytes parse back to the same message (unknown fields included).
        std::unique_ptr<pb::Message> back(msg->New());
        ASSERT_TRUE(back->ParseFromArray(want->data(), static_cast<int>(want->size())));
        EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *msg));
    } else if (expect_kind == "fail") {
        ASSERT_TRUE(source_bytes) << "fail needs a hex source";
        // The checking parse refuses malformed bytes and missing required fields alike, so this
        // row does not tell which it was; "partial" is the expectation that pins down the second
        // case.
        EXPECT_FALSE(msg->ParseFromArray(source_bytes->data(), static_cast<int>(source_bytes->size())));
    } else if (expect_kind == "partial") {
        // The bytes must be well formed but lack a required field: the partial parse accepts them
        // and the checking parse, run on a fresh message, does not.
        if (source_bytes) {
            ASSERT_TRUE(
                msg->ParsePartialFromArray(source_bytes->data(), static_cast<int>(source_bytes->size())));
            EXPECT_FALSE(msg->IsInitialized());
            std::unique_ptr<pb::Message> checked(msg->New());
            EXPECT_FALSE(
                checked->ParseFromArray(source_bytes->data(), static_cast<int>(source_bytes->size())));
        } else {
            EXPECT_FALSE(msg->IsInitialized());
        }
    } else {
        FAIL() << "expectation must be hex, fail or partial";
    }

    if (c.size() == 4) {
        auto [text_kind, text] = Head(c[3]);
        ASSERT_EQ(text_kind, "text");
        std::unique_ptr<pb::Message> want(msg->New());
        ASSERT_TRUE(FromText(text, want.get())) << "bad text format: " << text;
        EXPECT_TRUE(EqualIgnoringUnknown(*msg, *want))
            << "parsed: " << msg->ShortDebugString() << "\nexpected: " << want->ShortDebugString();
    }
}

void CheckOptionRow(const Row& row) {
    const auto& c = row.columns;
    ASSERT_EQ(c.size(), 2u) << "an opt row is: opt <kind> <name> | hex <bytes>";
    auto [what, rest] = Head(c[0]);
    // Head is applied twice: "opt field a.B.c" first gives "opt" and "field a.B.c", then "field"
    // and "a.B.c".
    auto [kind, name] = Head(rest);
    const pb::Message* options = FindOptions(kind, name);
    ASSERT_NE(options, nullptr) << "no " << kind << " " << name << " in the generated pool";
    auto [hex_kind, hex] = Head(c[1]);
    ASSERT_EQ(hex_kind, "hex");
    std::optional<std::string> want = FromHex(hex);
    ASSERT_TRUE(want);
    EXPECT_EQ(ToHex(options->SerializeAsString()), ToHex(*want));
    // Every custom option is known to the pool, so nothing is left as an unknown field.
    EXPECT_EQ(options->GetReflection()->GetUnknownFields(*options).field_count(), 0);
}

TEST_P(Vectors, Row) {
    const Row& row = GetParam();
    SCOPED_TRACE("vectors.txt line " + std::to_string(row.line));
    std::string what = Head(row.columns[0]).first;
    if (what == "msg") {
        CheckMessageRow(row);
    } else if (what == "opt") {
        CheckOptionRow(row);
    } else {
        FAIL() << "a row starts with msg or opt";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Vectors, ::testing::ValuesIn(LoadRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // Test names must be unique within the suite; a line yields at most
                             // one row, so its number is enough.
                             return "line" + std::to_string(info.param.line);
                         });

TEST(VectorsFile, HasRows) { EXPECT_GT(LoadRows().size(), 0u); }

}  // namespace
