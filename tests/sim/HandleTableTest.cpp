/*
 * Checks how a handle table numbers its handles and how handles keep objects alive. Each handle
 * holds one reference and the creator another, so an object is deleted when both kinds are gone,
 * whereas the last-close notice depends on handles alone, counted across tables. Probe records the
 * two moments in counters that belong to the test. Reference and Inheritable hand out extra
 * references, which the caller has to release.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/Object.h"

namespace {

// Counts through pointers into the test, so the numbers can still be read after the object has
// deleted itself.
class Probe : public sim::Object {
public:
    explicit Probe(int* closes, int* deletes) : Object(sim::ObjectKind::Other), closes_(closes), deletes_(deletes) {}
    ~Probe() override { ++*deletes_; }
    void OnLastHandleClosed() override { ++*closes_; }

private:
    int* closes_;
    int* deletes_;
};

TEST(HandleTable, HandlesAreSmallMultiplesOfFourAndSlotsAreReused) {
    int closes = 0, deletes = 0;
    auto* obj = new Probe(&closes, &deletes);
    sim::HandleTable table;
    EXPECT_EQ(table.Insert(obj, 0x1F0003, false), 4u);
    EXPECT_EQ(table.Insert(obj, 0x100000, true), 8u);
    EXPECT_EQ(table.Insert(obj, 0, false), 12u);
    EXPECT_EQ(table.Count(), 3u);
    // Frees the middle slot; closing it again fails, and the next Insert returns 8 rather than 16.
    EXPECT_TRUE(table.Close(8));
    EXPECT_FALSE(table.Close(8));
    EXPECT_EQ(table.Insert(obj, 0, false), 8u);
    uint32_t access = 0;
    sim::Object* ref = table.Reference(4, &access);
    ASSERT_EQ(ref, obj);
    EXPECT_EQ(access, 0x1F0003u);
    ref->Release();
    obj->Release();  // the tables' references keep it
    EXPECT_EQ(deletes, 0);
    table.CloseAll();
    // Three handles were open on the one object, yet it is notified once, at the last of them.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(table.Count(), 0u);
}

TEST(HandleTable, BadHandlesAreRefused) {
    sim::HandleTable table;
    // Zero, values that are not multiples of four, and multiples of four that name no open entry,
    // up to the top of the range.
    for (uint32_t bad : {0u, 1u, 3u, 4u, 6u, 400u, 0xFFFFFFFCu}) {
        EXPECT_EQ(table.Reference(bad), nullptr) << bad;
        EXPECT_FALSE(table.Close(bad)) << bad;
    }
    // A null object gets no slot; 0 is never a valid handle and so signals failure.
    EXPECT_EQ(table.Insert(nullptr, 0, false), 0u);
}

TEST(HandleTable, LastCloseAcrossTablesNotifiesOnce) {
    int closes = 0, deletes = 0;
    auto* obj = new Probe(&closes, &deletes);
    {
        sim::HandleTable a, b;
        uint32_t ha = a.Insert(obj, 0, false);
        b.Insert(obj, 0, false);
        obj->Release();
        EXPECT_TRUE(a.Close(ha));
        // The handle in b is still open; it closes when b is destroyed at the end of the scope.
        EXPECT_EQ(closes, 0);
    }
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(deletes, 1);
}

TEST(HandleTable, InheritableEntriesCopyToTheSameValuesInAnotherTable) {
    int closes = 0, deletes = 0;
    auto* obj = new Probe(&closes, &deletes);
    sim::HandleTable parent;
    parent.Insert(obj, 0x1, false);
    parent.Insert(obj, 0x100002, true);
    parent.Insert(obj, 0x3, false);
    parent.Insert(obj, 0x100004, true);
    // Of the handles 4, 8, 12 and 16 the first is closed, so the copy must keep the values 8 and
    // 16 instead of renumbering from 4.
    EXPECT_TRUE(parent.Close(4));
    std::vector<sim::HandleTable::HandleEntry> inheritable = parent.Inheritable();
    ASSERT_EQ(inheritable.size(), 2u);
    EXPECT_EQ(inheritable[0].handle, 8u);
    EXPECT_EQ(inheritable[0].access, 0x100002u);
    EXPECT_EQ(inheritable[1].handle, 16u);
    EXPECT_EQ(inheritable[1].access, 0x100004u);
    {
        sim::HandleTable child;
        for (const auto& e : inheritable) {
            EXPECT_TRUE(child.InsertAt(e.handle, e.obj, e.access, true));
            EXPECT_FALSE(child.InsertAt(e.handle, e.obj, e.access, true)) << "value taken";
            // Gives back the reference that came with the entry; the child's handle has its own.
            e.obj->Release();
        }
        // 6 is not a multiple of four and 0 is no handle, so neither can be a slot.
        EXPECT_FALSE(child.InsertAt(6, obj, 0, false));
        EXPECT_FALSE(child.InsertAt(0, obj, 0, false));
        EXPECT_EQ(child.Count(), 2u);
        EXPECT_EQ(child.Reference(4), nullptr);
        uint32_t access = 0;
        sim::Object* ref = child.Reference(16, &access);
        EXPECT_EQ(ref, obj);
        EXPECT_EQ(access, 0x100004u);
        if (ref != nullptr) ref->Release();
        // The gaps below an inserted value are free slots, taken first by the next Insert.
        EXPECT_EQ(child.Insert(obj, 0, false), 4u);
        EXPECT_EQ(child.Insert(obj, 0, false), 12u);
        // With 4, 8, 12 and 16 in use, the table grows to the next value.
        EXPECT_EQ(child.Insert(obj, 0, false), 20u);
        std::vector<sim::HandleTable::HandleEntry> again = child.Inheritable();
        EXPECT_EQ(again.size(), 2u);  // inherited handles stay inheritable
        for (const auto& e : again) e.obj->Release();
    }
    obj->Release();
    EXPECT_EQ(closes, 0);  // the parent still has handles
    parent.CloseAll();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(deletes, 1);
}

}  // namespace
