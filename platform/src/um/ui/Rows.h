// The rows of a list box or of a combo box's list: text, item data and the current row, with
// the insertion, search and copy rules both controls share.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace um::ui {

struct Rows {
    struct Row {
        std::wstring text;
        ULONG_PTR data = 0;
    };
    std::vector<Row> rows;
    int current = -1;

    int Count() const { return static_cast<int>(rows.size()); }
    bool Valid(WPARAM index) const { return static_cast<int>(index) >= 0 && static_cast<int>(index) < Count(); }
    // Inserts at `index` (-1: the end; `sorted`: in order of the texts, without case); the new
    // index, or -1 for an index beyond the end.
    int Insert(int index, Row row, bool sorted);
    // Removes a row; false when there is none at `index`.
    bool Erase(int index);
    // The first row after `start` (wrapping) whose text equals `text` (`exact`) or starts with
    // it, both without case; -1 when none.
    int Find(int start, LPCWSTR text, bool exact) const;
    // Copies a row's text with its terminator; its length, or -1 when there is no such row.
    int CopyText(WPARAM index, LPWSTR out) const;
};

}  // namespace um::ui
