// A small JSON reader for the known-answer vector files (objects, arrays, strings, numbers,
// literals); enough for test input, not a general-purpose parser.
#pragma once
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mldsa65_test {

// A parsed JSON value. Only the fields matching kind are filled: b for Bool, text for String and
// Number, items for Array and members for Object. A Number keeps its source text and is left to
// the caller to convert.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    std::string text;  // string value or number text
    std::vector<Json> items;
    // Keys are kept in sorted order. A key repeated in the input keeps its first value, because
    // emplace does not overwrite an existing entry.
    std::map<std::string, Json> members;

    bool has(const std::string& k) const { return members.count(k) != 0; }
    // Throws a runtime_error naming the key when it is absent, so a vector file that lacks a field
    // fails loudly instead of yielding an empty value.
    const Json& operator[](const std::string& k) const {
        auto it = members.find(k);
        if (it == members.end()) throw std::runtime_error("missing member " + k);
        return it->second;
    }
    const std::string& str() const { return text; }
};

// A recursive-descent parser over a borrowed string, with i_ as its only cursor; each helper
// advances it past what it consumed.
class JsonParser {
public:
    explicit JsonParser(const std::string& s) : s_(s) {}
    // Parses exactly one value. Anything other than whitespace after it raises "trailing data".
    Json parse() {
        Json v = value();
        ws();
        if (i_ != s_.size()) fail("trailing data");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("json: ") + what); }
    void ws() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    // Skips whitespace first, so callers see the next significant character without consuming it.
    // Reaching the end throws.
    char peek() {
        ws();
        if (i_ >= s_.size()) fail("unexpected end");
        return s_[i_];
    }
    void expect(char c) {
        if (peek() != c) fail("unexpected character");
        ++i_;
    }
    std::string string_lit() {
        expect('"');
        std::string out;
        while (true) {
            if (i_ >= s_.size()) fail("unterminated string");
            char c = s_[i_++];
            if (c == '"') break;
            if (c == '\\') {
                char e = s_[i_++];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'u': {
                        unsigned cp = std::stoul(s_.substr(i_, 4), nullptr, 16);
                        i_ += 4;
                        if (cp < 0x80) out += static_cast<char>(cp);
                        else out += '?';
                        break;
                    }
                    default: out += e;
                }
            } else {
                out += c;
            }
        }
        return out;
    }
    Json value() {
        Json v;
        char c = peek();
        if (c == '{') {
            v.kind = Json::Object;
            ++i_;
            if (peek() == '}') { ++i_; return v; }
            while (true) {
                std::string k = string_lit();
                expect(':');
                v.members.emplace(std::move(k), value());
                if (peek() == ',') { ++i_; continue; }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Json::Array;
            ++i_;
            if (peek() == ']') { ++i_; return v; }
            while (true) {
                v.items.push_back(value());
                if (peek() == ',') { ++i_; continue; }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Json::String;
            v.text = string_lit();
            return v;
        }
        // Matches the word as a prefix only. For "truex", lit accepts "true" and leaves the x to
        // the caller's next check.
        auto lit = [&](const char* w) {
            std::size_t n = std::char_traits<char>::length(w);
            if (s_.compare(i_, n, w) != 0) fail("bad literal");
            i_ += n;
        };
        if (c == 't') { lit("true"); v.kind = Json::Bool; v.b = true; return v; }
        if (c == 'f') { lit("false"); v.kind = Json::Bool; return v; }
        if (c == 'n') { lit("null"); return v; }
        // Any other character starts a number: a run of digits and + - . e E, stored as text
        // without checking its form.
        v.kind = Json::Number;
        std::size_t start = i_;
        while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || std::strchr("+-.eE", s_[i_])))
            ++i_;
        if (start == i_) fail("bad value");
        v.text = s_.substr(start, i_ - start);
        return v;
    }

    // Referenced, not copied, so the source string must outlive the parser.
    const std::string& s_;
    std::size_t i_ = 0;
};

// Reads the whole file in binary mode into a local string that stays alive for the whole parse. A
// path that cannot be opened throws.
inline Json load_json(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    return JsonParser(s).parse();
}

}  // namespace mldsa65_test
