#pragma once
// The steps of a seeded random session on one package: the same in the test and in the helper
// process it kills (tests/programs/vfs_writer.cpp), so the test knows every state the package
// may be left in.
#include <map>
#include <random>
#include <string>

struct PackageStep {
  enum Kind { kWrite, kDelete, kDelTree } kind;
  std::wstring path;
  std::string data;
};

inline PackageStep MakePackageStep(unsigned seed, unsigned index) {
  static const wchar_t* kFolders[] = {L"", L"d1\\", L"d1\\d2\\", L"e\\"};
  static const wchar_t* kFiles[] = {L"a", L"b", L"c.txt", L"d.bin"};
  static const wchar_t* kTrees[] = {L"d1", L"d1\\d2", L"e"};
  std::mt19937 rng(seed * 7919u + index);
  PackageStep step;
  unsigned pick = rng() % 10;
  if (pick < 7) {
    step.kind = PackageStep::kWrite;
    step.path = std::wstring(kFolders[rng() % 4]) + kFiles[rng() % 4];
    size_t size = rng() % 3 == 0 ? rng() % 40000 : rng() % 2000;
    step.data.resize(size);
    bool text = rng() % 2;
    for (char& c : step.data) c = text ? "abcde \n"[rng() % 7] : static_cast<char>(rng());
  } else if (pick < 9) {
    step.kind = PackageStep::kDelete;
    step.path = std::wstring(kFolders[rng() % 4]) + kFiles[rng() % 4];
  } else {
    step.kind = PackageStep::kDelTree;
    step.path = kTrees[rng() % 3];
  }
  return step;
}

typedef std::map<std::wstring, std::string> PackageFiles;

inline void ApplyPackageStep(const PackageStep& step, PackageFiles* files) {
  switch (step.kind) {
    case PackageStep::kWrite: (*files)[step.path] = step.data; break;
    case PackageStep::kDelete: files->erase(step.path); break;
    case PackageStep::kDelTree: {
      std::wstring prefix = step.path + L"\\";
      for (auto it = files->begin(); it != files->end();) {
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? files->erase(it) : std::next(it);
      }
      break;
    }
  }
}

// The files once the first n steps are done.
inline PackageFiles PackageStateAfter(unsigned seed, unsigned n) {
  PackageFiles files;
  for (unsigned i = 0; i < n; ++i) ApplyPackageStep(MakePackageStep(seed, i), &files);
  return files;
}
