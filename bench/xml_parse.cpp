// Parse speed of the markup engine against TinyXML on the same configuration-like document.
#include <windows.h>
#include <stdio.h>

#include <string>

#include "storage/XmlMarkupEngine.h"
#include "tinyxml.h"

namespace {

// Adds whole sections until the text reaches target, so it ends up longer by at most one section
// and the closing tag. Entities, CDATA, comments and both quote styles are mixed in, so the
// parsers meet more than plain attributes.
std::string MakeDocument(size_t target) {
  std::string d = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<UpdateConfig>\r\n";
  for (int section = 0; d.size() < target; ++section) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "\t<!-- section %d -->\r\n\t<Section name=\"Task%d\" enabled=\"1\" priority='%d'>\r\n",
             section, section, section % 5);
    d += buf;
    for (int i = 0; i < 12; ++i) {
      snprintf(buf, sizeof buf,
               "\t\t<Item key=\"option_%d_%d\" type=\"string\" value=\"http://dl%d.example.test/files/"
               "client_%d.vfs\" retry=\"3\"/>\r\n",
               section, i, i % 4, i);
      d += buf;
    }
    // The remainder keeps the code at two hexadecimal digits: section 300 gives 300 - 256 = 44,
    // written 2C.
    snprintf(buf, sizeof buf,
             "\t\t<Notice code=\"0x2C0001%02X\">Download failed &amp; will retry (%d)</Notice>\r\n"
             "\t\t<Script><![CDATA[copy a.vfs b.vfs && echo <done>]]></Script>\r\n"
             "\t\t<Paths><Path>config\\Dltype.xml</Path><Path>config\\DlPredefined.xml</Path></Paths>\r\n"
             "\t</Section>\r\n",
             section % 256, section);
    d += buf;
  }
  d += "</UpdateConfig>\r\n";
  return d;
}

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / f.QuadPart;
}

// parse runs rounds + 1 times, the first untimed. With 4 MiB, 10 rounds and 0.5 s the result is
// 80.
template <class F>
double MegabytesPerSecond(const std::string& doc, int rounds, F parse) {
  parse();  // warm up
  double t0 = Now();
  for (int i = 0; i < rounds; ++i) parse();
  double seconds = Now() - t0;
  return doc.size() * static_cast<double>(rounds) / (1024.0 * 1024.0) / seconds;
}

}  // namespace

int main() {
  std::string doc = MakeDocument(4 << 20);
  const int rounds = 10;
  Vorel::XmlMarkupEngine engine;
  bool ok = true;
  // The parse stands before && ok, so a failed round does not make later ones skip their work.
  // This engine is reused across rounds, while the TinyXML document is made and destroyed inside
  // each timed call.
  double ours = MegabytesPerSecond(doc, rounds, [&] { ok = engine.AssignText(doc.c_str()) == 1 && ok; });
  double theirs = MegabytesPerSecond(doc, rounds, [&] {
    TiXmlDocument tiny;
    tiny.Parse(doc.c_str());
    ok = !tiny.Error() && ok;
  });
  printf("document: %.2f MiB, %u elements, %d rounds\n", doc.size() / (1024.0 * 1024.0),
         engine.NextFree() - 1, rounds);
  printf("XmlMarkupEngine: %.1f MB/s\n", ours);
  printf("TinyXML:         %.1f MB/s\n", theirs);
  printf("ratio:           %.2fx%s\n", ours / theirs, ok ? "" : " (a parse failed)");
  return ok ? 0 : 1;
}
