#include <gtest/gtest.h>

#include "sim/kernel/Object.h"

namespace {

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
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(table.Count(), 0u);
}

TEST(HandleTable, BadHandlesAreRefused) {
    sim::HandleTable table;
    for (uint32_t bad : {0u, 1u, 3u, 4u, 6u, 400u, 0xFFFFFFFCu}) {
        EXPECT_EQ(table.Reference(bad), nullptr) << bad;
        EXPECT_FALSE(table.Close(bad)) << bad;
    }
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
        EXPECT_EQ(closes, 0);
    }
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(deletes, 1);
}

}  // namespace
