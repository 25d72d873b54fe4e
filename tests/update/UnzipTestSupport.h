#pragma once
// Zip fixtures written by Python's zipfile, the "unzip -o" reference tree, and a look for what an
// update may not leave behind, for the unzip interpreter and the resource updater tests.
#include <string>

#include "CommandTestSupport.h"

namespace unziptest {

using namespace cmdtest;

// Runs Python with the folder's Unix path as sys.argv[1]; the code sees os, zipfile, struct and
// d (that path). Fails the test when Python fails.
void RunPython(const TempDir& folder, const std::string& code);

// Python lines that write archives into d: zipOf('name.zip', [('a.txt', b'...'), ('dir/', None)]).
extern const char kZipHelpers[];

// The manifest of the tree after "unzip -o archive" over a copy of it; the archive itself (when
// it lies in the tree) is left out, as the update consumes it.
Manifest UnzipReference(const std::wstring& tree, const std::wstring& archive);

// Names below the folder (files and folders) that end with ".bkp" or ".Folder".
std::string Leftovers(const std::wstring& folder);

bool Exists(const std::wstring& path);

}  // namespace unziptest
