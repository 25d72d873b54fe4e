// The XML document stand-in (1121) in the ways the update side and the process register use it:
// a new document made from an empty file, texts with blanks that must come back unchanged, and
// positions saved across edits.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/HostLibrary.h"
#include "support/TempDir.h"
#include "vorel/ITinyXMLParser.h"

using namespace Vorel;

namespace {

// Outside components come from the stand-in factory, as users reach them.
ITinyXMLParser* NewDocument(HostLibrary* host) {
  auto create = reinterpret_cast<PFN_CreateComponent>(reinterpret_cast<void*>(GetProcAddress(host->fact, "CreateComponent")));
  auto* factory = static_cast<IVorelComponentFactory*>(create(361, 0));
  return factory != nullptr ? static_cast<ITinyXMLParser*>(factory->CreateComponent(1121, nullptr)) : nullptr;
}

std::wstring Text(ITinyXMLParser* doc) {
  wchar_t out[260] = L"?";
  if (!doc->GetText(out, 260)) return L"<none>";
  return out;
}

TEST(TinyXmlUpdateUse, EmptyFileBecomesADocumentWhoseTextsSurviveSaveAndLoad) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  TempDir dir;
  std::wstring path = dir.Write(L"version.cfg.xml", "");
  const wchar_t* texts[] = {L"  leading", L"double  blank", L"trailing  ", L"   ", L"tab\there", L"a\nb"};

  ITinyXMLParser* doc = NewDocument(&host);
  ASSERT_NE(nullptr, doc);
  ASSERT_TRUE(doc->LoadFile(path.c_str())) << "an empty file is a new document";
  ASSERT_TRUE(doc->AddNode(ITinyXMLParser::kNodeDeclaration, L"xml version=\"1.0\""));
  ASSERT_TRUE(doc->AddElement(L"VersionUpdateData", nullptr, 0));
  doc->EnterElement();
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) ASSERT_TRUE(doc->AddElement(L"Version", L"x", 0));
  doc->ResetLevel();
  for (const wchar_t* text : texts) {
    ASSERT_TRUE(doc->FindElement(L"Version"));
    ASSERT_TRUE(doc->SetText(text));
  }
  doc->LeaveElement();
  ASSERT_TRUE(doc->SavePosition(L"top"));
  doc->EndEdit();
  ASSERT_TRUE(doc->SaveFile(path.c_str()));
  doc->Release(0);

  ITinyXMLParser* back = NewDocument(&host);
  ASSERT_TRUE(back->LoadFile(path.c_str()));
  ASSERT_TRUE(back->FindElement(L"VersionUpdateData"));
  ASSERT_TRUE(back->SavePosition(L"data"));
  back->EnterElement();
  for (const wchar_t* text : texts) {
    ASSERT_TRUE(back->FindElement(L"Version"));
    EXPECT_EQ(std::wstring(text), Text(back));
  }
  EXPECT_FALSE(back->FindElement(L"Version"));
  back->RestorePosition(L"data");
  back->EnterElement();
  ASSERT_TRUE(back->FindElement(L"Version")) << "the saved position is the element before its children";
  EXPECT_EQ(std::wstring(texts[0]), Text(back));
  back->Release(0);
}

}  // namespace
