// Values in both kinds of store: types, sizes, enumeration, clearing and deleting, and reads
// that must stay within the caller's buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "RegisterTestSupport.h"

using namespace Vorel;

namespace {

class Values : public RegisterTest {};

struct StoreCase {
  const char* name;
  u32 store;
};
// The tests treat normal and pre alike as persistent stores and branch only on the memory store;
// the name labels a failure with its store.
const StoreCase kStores[] = {{"memory", kPRStoreMemory}, {"normal", kPRStoreNormal}, {"pre", kPRStorePre}};

TEST_F(Values, EachTypeReadsBackInEveryStore) {
  for (const StoreCase& store : kStores) {
    SCOPED_TRACE(store.name);
    u32 key = Key(kPRKeyRoot, L"types", store.store);
    ASSERT_NE(0u, key);
    ASSERT_TRUE(SetText(key, L"text", L"  a  b "));
    ASSERT_TRUE(SetText(key, L"blank", L"   "));
    ASSERT_TRUE(SetNumber(key, L"number", 4294967295u));
    ASSERT_TRUE(SetBytes(key, L"bytes", std::string("\x01\xAB\xFF", 3)));
    ASSERT_TRUE(pr->Flush());
    // After a restart the values can only come from the file, which proves they were stored there.
    // The memory store has no file, so it is read in the same session. The old handle ended with
    // the old register, hence the new Key call.
    if (store.store != kPRStoreMemory) {
      Restart();
      key = Key(kPRKeyRoot, L"types", store.store);
    }
    EXPECT_EQ(L"  a  b ", Text(key, L"text")) << "white space is kept";
    EXPECT_EQ(L"   ", Text(key, L"blank"));
    EXPECT_EQ(4294967295u, Number(key, L"number"));
    EXPECT_EQ(std::string("\x01\xAB\xFF", 3), Bytes(key, L"bytes"));
    u32 type = 0, size = 0;
    wchar_t text[8];
    // The text has 7 characters, so with its terminator it takes 8 * 2 = 16 bytes and 6 is too
    // small. The failed call leaves 16 in size, which is just what the second call needs and what
    // text[8] holds.
    size = 6;
    EXPECT_FALSE(pr->QueryValue(key, L"text", &type, text, &size)) << "too small";
    EXPECT_EQ(16u, size) << "the stored size comes back";
    EXPECT_EQ(store.store == kPRStoreMemory ? 0u : kPRTypeText, type) << "persistent stores tell the type even so";
    EXPECT_TRUE(pr->QueryValue(key, L"text", &type, text, &size));
    EXPECT_EQ(kPRTypeText, type);
    // Closes this store's keys before the next round uses the same name in another store.
    pr->CloseAllKeys();
  }
}

TEST_F(Values, NumbersAndTypedReadsKeepToTheirSizes) {
  for (const StoreCase& store : kStores) {
    SCOPED_TRACE(store.name);
    u32 key = Key(kPRKeyRoot, L"sizes", store.store);
    u8 eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(pr->SetValue(key, L"wide", kPRTypeNumber, eight, 8));
    u32 value = 0;
    EXPECT_FALSE(pr->QueryDWORD(key, L"wide", &value)) << "stored with size 8";
    // A number given with fewer than four bytes reads only those, and a buffer of that size
    // gets only that many.
    u8 two[4] = {0x34, 0x12, 0xEE, 0xEE};
    // Only 0x34 and 0x12 belong to the value. Low byte first they make 0x1234; had the 0xEE bytes
    // been read too, the number would be 0xEEEE1234.
    ASSERT_TRUE(pr->SetValue(key, L"short", kPRTypeNumber, two, 2));
    u8 out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    u32 type = 0, size = 2;
    ASSERT_TRUE(pr->QueryValue(key, L"short", &type, out, &size));
    EXPECT_EQ(0x34, out[0]);
    EXPECT_EQ(0x12, out[1]);
    EXPECT_EQ(0xAA, out[2]) << "nothing past the caller's size";
    EXPECT_EQ(0x1234u, Number(key, L"short"));
    // A text whose terminator lies beyond the given size is cut at the size.
    const wchar_t unterminated[] = L"abcdef";
    // Three characters are 6 bytes, "abc" with no terminator among them, so the store has to end
    // the text itself.
    ASSERT_TRUE(pr->SetValue(key, L"cut", kPRTypeText, unterminated, 3 * sizeof(wchar_t)));
    if (store.store != kPRStoreMemory) {
      EXPECT_EQ(L"abc", Text(key, L"cut"));
    }
    // The number replaced by a text and back.
    ASSERT_TRUE(SetText(key, L"swap", L"t"));
    ASSERT_TRUE(SetNumber(key, L"swap", 7));
    EXPECT_EQ(7u, Number(key, L"swap"));
    ASSERT_TRUE(SetText(key, L"swap", L"t2"));
    EXPECT_EQ(L"t2", Text(key, L"swap"));
    pr->CloseAllKeys();
  }
}

TEST_F(Values, ClearEmptiesAndDeleteRemovesInEveryStore) {
  for (const StoreCase& store : kStores) {
    SCOPED_TRACE(store.name);
    u32 key = Key(kPRKeyRoot, L"clear", store.store);
    ASSERT_TRUE(SetText(key, L"v", L"something"));
    EXPECT_TRUE(pr->ClearValue(key, L"v"));
    EXPECT_FALSE(pr->ClearValue(key, L"missing"));
    // Type and size start at values the call must overwrite with 0. A cleared value still exists:
    // reading it succeeds with nothing in it, and the first DeleteValue finds it while the second
    // does not.
    u32 type = 9, size = 8;
    wchar_t out[4] = L"x";
    EXPECT_TRUE(pr->QueryValue(key, L"v", &type, out, &size));
    EXPECT_EQ(0u, type);
    EXPECT_EQ(0u, size);
    EXPECT_TRUE(pr->DeleteValue(key, L"v"));
    EXPECT_FALSE(pr->DeleteValue(key, L"v"));
    EXPECT_EQ(L"<none>", Text(key, L"v"));
    pr->CloseAllKeys();
  }
}

TEST_F(Values, MemoryValuesEnumerateInNameOrderCaseSensitively) {
  u32 key = Key(kPRKeyRoot, L"enum", kPRStoreMemory);
  // Added in the reverse of the expected order, so the order of insertion cannot pass the test.
  // "Name" comes first because N (0x4E) sorts before n (0x6E).
  ASSERT_TRUE(SetNumber(key, L"name", 2));
  ASSERT_TRUE(SetNumber(key, L"Name", 0x12345678));
  wchar_t name[8] = L"";
  u32 type = 0, size = 4, value = 0;
  ASSERT_TRUE(pr->EnumValue(key, 0, name, 8, &type, &value, &size));
  EXPECT_STREQ(L"Name", name);
  EXPECT_EQ(0x12345678u, value);
  size = 4;
  // A null name with length 0 asks for the value alone.
  ASSERT_TRUE(pr->EnumValue(key, 1, nullptr, 0, &type, &value, &size));
  EXPECT_EQ(2u, value);
  size = 4;
  EXPECT_FALSE(pr->EnumValue(key, 1, name, 4, &type, &value, &size)) << "name needs 5 characters";
  size = 4;
  // Memory values count from zero, so with two of them index 2 is past the end.
  EXPECT_FALSE(pr->EnumValue(key, 2, name, 8, &type, &value, &size));
}

TEST_F(Values, PersistentEnumerationCountsChildElementsFromOne) {
  u32 app = Key(kPRKeyRoot, L"app", kPRStoreNormal);
  ASSERT_TRUE(SetNumber(app, L"first", 1));
  // The deeper key is a child element of app, just like a value. It therefore takes index 2
  // between the two numbers, where its name is given but the read fails.
  ASSERT_NE(0u, Key(kPRKeyRoot, L"app/deeper", kPRStoreNormal));
  ASSERT_TRUE(SetNumber(app, L"last", 3));
  struct Row {
    u32 index;
    const wchar_t* name;
    bool read;
  } rows[] = {{0, L"", false}, {1, L"first", true}, {2, L"deeper", false}, {3, L"last", true}, {4, L"", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    // Starts as "?" so that the empty name at indexes 0 and 4 must have been written by the call.
    wchar_t name[16] = L"?";
    u32 type = 0, size = 4, value = 0;
    EXPECT_EQ(row.read ? 1 : 0, pr->EnumValue(app, row.index, name, 16, &type, &value, &size));
    EXPECT_STREQ(row.name, name) << "the name comes whether or not the read succeeds";
  }
}

TEST_F(Values, AMemoryValueSurvivesAFailedReplacement) {
  u32 key = Key(kPRKeyRoot, L"nomem", kPRStoreMemory);
  ASSERT_TRUE(SetText(key, L"v", L"old"));
  // Makes allocations for component 1134, the memory item, fail until the reset. The old text can
  // survive only if the new buffer is obtained before the old one is given up. The log shows the
  // attempt: "new" and its terminator take 4 * 2 = 8 bytes.
  host.Control(L"nomemory 1134");
  EXPECT_FALSE(SetText(key, L"v", L"new"));
  host.Control(L"reset");
  EXPECT_EQ(L"old", Text(key, L"v"));
  EXPECT_NE(std::wstring::npos, host.CallLog().find(L"Alloc 1134 8")) << host.CallLog();
}

TEST_F(Values, AValueNamedLikeADeeperKeyIsItsOwnElement) {
  u32 app = Key(kPRKeyRoot, L"app", kPRStoreNormal);
  u32 main = Key(kPRKeyRoot, L"app/main", kPRStoreNormal);
  ASSERT_TRUE(SetNumber(main, L"inside", 1));
  // The key app/main already has an element called main, and this value must get a second one
  // beside it. The repeated DeleteValue must then fail rather than fall through to the key's
  // element.
  ASSERT_TRUE(SetNumber(app, L"main", 2));
  EXPECT_EQ(2u, Number(app, L"main"));
  EXPECT_EQ(1u, Number(main, L"inside"));
  EXPECT_TRUE(pr->DeleteValue(app, L"main"));
  EXPECT_FALSE(pr->DeleteValue(app, L"main"));
  EXPECT_EQ(1u, Number(main, L"inside")) << "the key's element was not touched";
  ASSERT_TRUE(pr->Flush());
  Restart();
  main = Key(kPRKeyRoot, L"app/main", kPRStoreNormal);
  EXPECT_EQ(1u, Number(main, L"inside"));
}

TEST_F(Values, NamesTheFileCannotHoldAreRefusedInPersistentStores) {
  u32 key = Key(kPRKeyRoot, L"names", kPRStoreNormal);
  ASSERT_NE(0u, key);
  // An XML name cannot be empty, start with a digit or hyphen, or contain a space, < or &. The
  // colon, which XML uses for namespace prefixes, is refused as well.
  const wchar_t* badValues[] = {L"2024", L"my value", L"a<b", L"", L"a:b", L"-x", L"a&b"};
  for (const wchar_t* name : badValues) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    EXPECT_FALSE(SetNumber(key, name, 1));
    u32 memory = Key(kPRKeyRoot, L"names", kPRStoreMemory);
    EXPECT_TRUE(SetNumber(memory, name, 1)) << "the memory store keeps any name";
  }
  // Each part between slashes has to be a valid name, so "a//b" and "a/" fail for their empty
  // part.
  const wchar_t* badKeys[] = {L"2024", L"my key", L"a<b", L"a//b", L"a/", L"x:y"};
  for (const wchar_t* sub : badKeys) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(sub)));
    // Starts at 7 to show that a refused CreateKey sets the handle to 0.
    u32 out = 7, how = 0;
    EXPECT_FALSE(pr->CreateKey(kPRKeyRoot, sub, kPRStoreNormal, 0, &out, &how, 0));
    EXPECT_EQ(0u, out);
  }
  const wchar_t* goodNames[] = {L"_x", L"a-b.c", L"\u4E2D\u6587", L"v2024"};
  for (const wchar_t* name : goodNames) EXPECT_TRUE(SetNumber(key, name, 3));
  // The script reads the file from disk, so the values must be written out first.
  ASSERT_TRUE(pr->Flush());
  ShellRun run = RunRegisterScript(dir, "parse '" + UnixFile() + "'");
  EXPECT_EQ(0, run.exitCode) << run.output;
  Restart();
  key = Key(kPRKeyRoot, L"names", kPRStoreNormal);
  for (const wchar_t* name : goodNames) EXPECT_EQ(3u, Number(key, name));
}

TEST_F(Values, KeysDifferingInANonAsciiLettersCaseKeepTheirOwnValues) {
  // Letter case is folded for ASCII names such as "Root/Item", but these two letters must stay
  // distinct and give two handles.
  u32 upper = Key(kPRKeyRoot, L"\u00C4", kPRStoreNormal), lower = Key(kPRKeyRoot, L"\u00E4", kPRStoreNormal);
  ASSERT_TRUE(upper && lower && upper != lower);
  ASSERT_TRUE(SetNumber(upper, L"v", 1));
  ASSERT_TRUE(SetNumber(lower, L"v", 2));
  EXPECT_EQ(1u, Number(upper, L"v"));
  EXPECT_EQ(2u, Number(lower, L"v"));
}

TEST_F(Values, BytesValuesAreBoundedByTheirSize) {
  u32 key = Key(kPRKeyRoot, L"bytes", kPRStoreNormal);
  u8 data[4] = {};
  // The buffer has only 4 bytes, so the refusal must come from the size alone, before the data is
  // read.
  EXPECT_FALSE(pr->SetValue(key, L"huge", kPRTypeBytes, data, 0x40000000)) << "its text could not be counted";
  EXPECT_TRUE(pr->SetValue(key, L"weird", 4, data, 4) == 0) << "type 4 is not written";
  // The file already exists here, although no value was accepted and the test never called Flush.
  EXPECT_NE(std::string::npos, FileText().find("processregister"));
}

}  // namespace
