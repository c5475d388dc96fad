// The doubly linked list of object pointers behind every object list of the library. The list
// never owns its items: their owner empties the list and frees them. Entries come from the
// library's heap and are freed when they leave the list.
#pragma once

#include "KsIrpTarget.h"

struct PtrListEntry {
    PtrListEntry* next;
    PtrListEntry* previous;
    PVOID item;
};

typedef PtrListEntry* PtrListPosition;

template <class T>
class PtrList {
public:
    PtrList() : m_head(NULL), m_tail(NULL), m_count(0) {}
    // Destroying the list object leaves its entries alone: every owner empties it first.
    ~PtrList() {}
    PtrList(const PtrList&) = delete;
    PtrList& operator=(const PtrList&) = delete;

    // NULL, with the list unchanged, when the entry cannot be allocated.
    PtrListPosition AddTail(T* item)
    {
        PtrListEntry* entry = (PtrListEntry*)KsHeapAlloc(sizeof(PtrListEntry));
        if (entry == NULL) {
            return NULL;
        }
        entry->next = NULL;
        entry->previous = m_tail;
        entry->item = item;
        if (m_tail == NULL) {
            m_head = entry;
        } else {
            m_tail->next = entry;
        }
        m_tail = entry;
        ++m_count;
        return entry;
    }

    BOOL RemoveHead(T** item)
    {
        if (item == NULL || m_head == NULL) {
            return FALSE;
        }
        *item = (T*)m_head->item;
        Remove(m_head);
        return TRUE;
    }

    BOOL GetHead(T** item) const
    {
        if (m_head == NULL) {
            if (item != NULL) *item = NULL;
            return FALSE;
        }
        if (item != NULL) *item = (T*)m_head->item;
        return TRUE;
    }

    PtrListPosition GetHeadPosition() const { return m_head; }

    // The item at the position, moving the position on; FALSE at the end.
    BOOL GetNext(PtrListPosition* position, T** item) const
    {
        if (position == NULL || *position == NULL) {
            return FALSE;
        }
        if (item != NULL) *item = (T*)(*position)->item;
        *position = (*position)->next;
        return TRUE;
    }

    PtrListPosition Find(const T* item) const
    {
        for (PtrListEntry* entry = m_head; entry != NULL; entry = entry->next) {
            if (entry->item == item) {
                return entry;
            }
        }
        return NULL;
    }

    void Remove(PtrListPosition entry)
    {
        if (entry == NULL) {
            return;
        }
        if (entry->previous != NULL) {
            entry->previous->next = entry->next;
        } else {
            m_head = entry->next;
        }
        if (entry->next != NULL) {
            entry->next->previous = entry->previous;
        } else {
            m_tail = entry->previous;
        }
        KsHeapFree(entry);
        --m_count;
    }

    // Removes every entry that holds the item; TRUE when there was one.
    BOOL RemoveItem(const T* item)
    {
        BOOL removed = FALSE;
        for (PtrListPosition entry = Find(item); entry != NULL; entry = Find(item)) {
            Remove(entry);
            removed = TRUE;
        }
        return removed;
    }

    // Drops every entry; the items stay with their owner.
    void RemoveAll()
    {
        T* item = NULL;
        while (RemoveHead(&item)) {
        }
    }

    BOOL IsEmpty() const { return m_count == 0; }
    ULONG GetCount() const { return m_count; }

private:
    PtrListEntry* m_head;
    PtrListEntry* m_tail;
    ULONG m_count;
};
