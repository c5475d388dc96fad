// Rows shared by the list box and the combo box.
#include "Rows.h"

#include <algorithm>

namespace um::ui {

// Keeps the row list and its current index consistent while rows are inserted, removed, searched
// and copied.
int Rows::Insert(int index, Row row, bool sorted)
{
    if (sorted) {
        // The given index is ignored when sorting; equal texts go after those already present.
        index = 0;
        while (index < Count() && lstrcmpiW(rows[index].text.c_str(), row.text.c_str()) <= 0) ++index;
    } else if (index < 0 || index > Count()) {
        if (index != -1) return -1;
        index = Count();
    }
    rows.insert(rows.begin() + index, std::move(row));
    // The current row keeps its identity: with current 2, inserting at 1 makes it 3. No selection
    // (-1) stays -1.
    if (current >= index) ++current;
    return index;
}

bool Rows::Erase(int index)
{
    if (!Valid(static_cast<WPARAM>(index))) return false;
    rows.erase(rows.begin() + index);
    if (current == index) current = -1;
    else if (current > index) --current;
    return true;
}

// The start row is tried last: with three rows and start 1 the order is 2, 0, 1. Start -1 begins
// at row 0.
int Rows::Find(int start, LPCWSTR text, bool exact) const
{
    if (text == nullptr || rows.empty()) return -1;
    const size_t n = rows.size();
    const std::wstring wanted = text;
    for (size_t k = 0; k < n; ++k) {
        const size_t i = (static_cast<size_t>(start + 1) + k) % n;
        const std::wstring& t = rows[i].text;
        const bool match = exact ? lstrcmpiW(t.c_str(), wanted.c_str()) == 0
                                 : t.size() >= wanted.size() &&
                                       lstrcmpiW(t.substr(0, wanted.size()).c_str(), wanted.c_str()) == 0;
        if (match) return static_cast<int>(i);
    }
    return -1;
}

// The buffer must hold the text's length plus one.
int Rows::CopyText(WPARAM index, LPWSTR out) const
{
    if (!Valid(index) || out == nullptr) return -1;
    const std::wstring& t = rows[index].text;
    std::copy(t.begin(), t.end(), out);
    out[t.size()] = L'\0';
    return static_cast<int>(t.size());
}

}  // namespace um::ui
