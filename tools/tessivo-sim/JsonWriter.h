// A small JSON value and its writer: objects keep their keys in insertion order, so output is
// stable from run to run; numbers are integers (everything the tool prints is a count, an id or
// a rate).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessivo_sim {

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    JsonValue() = default;
    static JsonValue Null() { return JsonValue(); }
    static JsonValue Bool(bool b) {
        JsonValue v(Kind::Bool);
        v.bool_ = b;
        return v;
    }
    static JsonValue Number(int64_t n) {
        JsonValue v(Kind::Number);
        v.number_ = n;
        return v;
    }
    static JsonValue String(std::string s) {
        JsonValue v(Kind::String);
        v.string_ = std::move(s);
        return v;
    }
    static JsonValue Array() { return JsonValue(Kind::Array); }
    static JsonValue Object() { return JsonValue(Kind::Object); }

    // Arrays.
    JsonValue& Push(JsonValue v) {
        items_.emplace_back(std::string(), std::move(v));
        return items_.back().second;
    }
    // Objects: a key set twice keeps its first place and takes the new value.
    JsonValue& Set(const std::string& key, JsonValue v) {
        for (auto& item : items_) {
            if (item.first == key) {
                item.second = std::move(v);
                return item.second;
            }
        }
        items_.emplace_back(key, std::move(v));
        return items_.back().second;
    }

    // Two-space indentation, one member per line, a newline at the end of the top value.
    std::string Write() const {
        std::string out;
        WriteTo(out, 0);
        out += '\n';
        return out;
    }

private:
    explicit JsonValue(Kind kind) : kind_(kind) {}

    static void Quote(std::string& out, const std::string& s) {
        static const char* hex = "0123456789abcdef";
        out += '"';
        for (unsigned char c : s) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
        out += '"';
    }

    void WriteTo(std::string& out, int depth) const {
        const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
        switch (kind_) {
        case Kind::Null: out += "null"; return;
        case Kind::Bool: out += bool_ ? "true" : "false"; return;
        case Kind::Number: out += std::to_string(number_); return;
        case Kind::String: Quote(out, string_); return;
        case Kind::Array:
        case Kind::Object: break;
        }
        const bool object = kind_ == Kind::Object;
        if (items_.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        out += object ? "{\n" : "[\n";
        for (size_t i = 0; i < items_.size(); ++i) {
            out += pad;
            if (object) {
                Quote(out, items_[i].first);
                out += ": ";
            }
            items_[i].second.WriteTo(out, depth + 1);
            out += i + 1 < items_.size() ? ",\n" : "\n";
        }
        out.append(static_cast<size_t>(depth) * 2, ' ');
        out += object ? '}' : ']';
    }

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    int64_t number_ = 0;
    std::string string_;
    std::vector<std::pair<std::string, JsonValue>> items_;
};

}  // namespace tessivo_sim
