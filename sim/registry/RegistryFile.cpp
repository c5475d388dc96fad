// Keeping the registry in a file between runs of the simulated computer.
//
// The file is ASCII text, one record per line ("\n" ends a line; a "\r" before it is ignored):
//
//   tessivo-registry 1                    the first line
//   # anything                            a comment; blank lines are ignored too
//   key "<native path>"                   a key; the value lines after it belong to it
//   value "<name>" <type> <data>          type in decimal; data as hex bytes, or "-" when empty
//
// Inside quotes the characters 0x20..0x7E other than '"' and '%' stand for themselves; any other
// character is written as %{<hex code>} ("%{22}" for '"', "%{25}" for '%', "%{e9}" for an e with
// acute), so every wide string survives whatever the width of wchar_t. Values keep their type and
// their bytes exactly. Every key is written, empty ones included, parents before children, values
// in the order they were first written; volatile keys and everything below them are left out.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Registry.h"
#include "RegistryPath.h"
#include "RegistryState.h"

namespace sim {

namespace {

constexpr char kHeader[] = "tessivo-registry 1";

void AppendQuoted(std::string& out, std::wstring_view text) {
    out += '"';
    for (wchar_t c : text) {
        uint32_t code = static_cast<uint32_t>(c);
        if (code >= 0x20 && code <= 0x7E && c != L'"' && c != L'%') {
            out += static_cast<char>(code);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%%{%x}", static_cast<unsigned>(code));
            out += buf;
        }
    }
    out += '"';
}

void AppendHex(std::string& out, const std::vector<uint8_t>& data) {
    if (data.empty()) {
        out += '-';
        return;
    }
    static const char kDigits[] = "0123456789abcdef";
    for (uint8_t b : data) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
}

void WriteKey(std::string& out, const RegKeyNode& node) {
    if (node.isVolatile) return;
    out += "key ";
    AppendQuoted(out, node.path);
    out += '\n';
    for (const RegValue& v : node.values) {
        out += "value ";
        AppendQuoted(out, v.name);
        out += ' ';
        out += std::to_string(v.type);
        out += ' ';
        AppendHex(out, v.data);
        out += '\n';
    }
    for (const auto& [folded, child] : node.children) WriteKey(out, *child);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A bounded reader over one line.
class LineReader {
public:
    explicit LineReader(std::string_view line) : line_(line) {}

    bool AtEnd() const { return pos_ >= line_.size(); }

    std::string_view Word() {
        SkipSpaces();
        size_t start = pos_;
        while (pos_ < line_.size() && line_[pos_] != ' ') ++pos_;
        return line_.substr(start, pos_ - start);
    }

    bool Quoted(std::wstring* out) {
        SkipSpaces();
        if (pos_ >= line_.size() || line_[pos_] != '"') return false;
        ++pos_;
        out->clear();
        while (pos_ < line_.size()) {
            char c = line_[pos_++];
            if (c == '"') return true;
            if (c != '%') {
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
                out->push_back(static_cast<wchar_t>(c));
                continue;
            }
            if (pos_ >= line_.size() || line_[pos_] != '{') return false;
            ++pos_;
            uint32_t code = 0;
            int digits = 0;
            while (pos_ < line_.size() && line_[pos_] != '}') {
                int d = HexDigit(line_[pos_++]);
                if (d < 0 || ++digits > 8) return false;
                code = code << 4 | static_cast<uint32_t>(d);
            }
            if (digits == 0 || pos_ >= line_.size()) return false;
            ++pos_;  // '}'
            out->push_back(static_cast<wchar_t>(code));
        }
        return false;  // no closing quote
    }

    bool Number(uint32_t* out) {
        std::string_view w = Word();
        if (w.empty() || w.size() > 10) return false;
        uint64_t v = 0;
        for (char c : w) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (v > 0xFFFFFFFFu) return false;
        *out = static_cast<uint32_t>(v);
        return true;
    }

    bool Hex(std::vector<uint8_t>* out) {
        std::string_view w = Word();
        out->clear();
        if (w == "-") return true;
        if (w.empty() || w.size() % 2 != 0) return false;
        out->reserve(w.size() / 2);
        for (size_t i = 0; i < w.size(); i += 2) {
            int hi = HexDigit(w[i]);
            int lo = HexDigit(w[i + 1]);
            if (hi < 0 || lo < 0) return false;
            out->push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        return true;
    }

private:
    void SkipSpaces() {
        while (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
    }
    std::string_view line_;
    size_t pos_ = 0;
};

bool Fail(std::string* error, size_t lineNumber, const char* what) {
    if (error != nullptr) *error = "line " + std::to_string(lineNumber) + ": " + what;
    return false;
}

// Adds the keys along `path` to the tree being loaded.
RegKeyNode* EnsureKey(RegKeyNode& root, const std::wstring& path) {
    std::vector<std::wstring> parts = regpath::Split(path);
    RegKeyNode* node = &root;
    for (size_t i = 1; i < parts.size(); ++i) {
        std::shared_ptr<RegKeyNode> child = Registry::State::FindChild(*node, parts[i]);
        if (!child) child = Registry::State::AddChild(*node, parts[i], false);
        node = child.get();
    }
    return node;
}

}  // namespace

std::string Registry::Serialize() const {
    std::string out = kHeader;
    out += '\n';
    std::lock_guard<std::mutex> guard(state_->lock);
    WriteKey(out, *state_->root);
    return out;
}

bool Registry::Deserialize(std::string_view text, std::string* error) {
    std::shared_ptr<RegKeyNode> tree = State::NewMachineTree(CurrentUserSid());
    RegKeyNode* current = nullptr;
    size_t lineNumber = 0;
    bool sawHeader = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!sawHeader) {
            if (line != kHeader) return Fail(error, lineNumber, "not a registry file");
            sawHeader = true;
            continue;
        }
        if (line.empty() || line.front() == '#') continue;

        LineReader in(line);
        std::string_view kind = in.Word();
        if (kind == "key") {
            std::wstring path;
            if (!in.Quoted(&path) || !in.AtEnd()) return Fail(error, lineNumber, "bad key line");
            if (!regpath::IsAbsolute(path)) return Fail(error, lineNumber, "key path outside \\Registry");
            current = EnsureKey(*tree, path);
        } else if (kind == "value") {
            RegValue v;
            if (current == nullptr) return Fail(error, lineNumber, "value before any key");
            if (!in.Quoted(&v.name) || !in.Number(&v.type) || !in.Hex(&v.data) || !in.AtEnd()) {
                return Fail(error, lineNumber, "bad value line");
            }
            auto same = std::find_if(current->values.begin(), current->values.end(),
                                     [&](const RegValue& x) { return regpath::EqualNames(x.name, v.name); });
            if (same != current->values.end()) return Fail(error, lineNumber, "value written twice");
            current->values.push_back(std::move(v));
        } else {
            return Fail(error, lineNumber, "unknown record");
        }
    }
    if (!sawHeader) return Fail(error, 1, "not a registry file");

    std::vector<Object*> fired;
    KeyRef stale[4];
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        State::TakeWatches(*state_->root, true, &fired);
        State::Retire(*state_->root);
        State::EnsureFixedPath(*tree, L"\\Registry\\User\\" + state_->userSid);
        state_->root = std::move(tree);
        for (int i = 0; i < 4; ++i) stale[i] = std::move(state_->roots[i]);
    }
    SignalAndRelease(fired);
    return true;
}

bool Registry::Save(const std::string& file, std::string* error) const {
    std::string text = Serialize();
    std::string temp = file + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.good()) {
            if (error != nullptr) *error = "cannot write " + temp;
            std::remove(temp.c_str());
            return false;
        }
    }
    // Replace the old file only once the new one is complete.
    if (std::rename(temp.c_str(), file.c_str()) != 0) {
        if (error != nullptr) *error = "cannot replace " + file;
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

bool Registry::Load(const std::string& file, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error != nullptr) *error = "cannot open " + file;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Deserialize(text.str(), error);
}

}  // namespace sim
