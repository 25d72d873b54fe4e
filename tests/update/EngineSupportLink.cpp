// The engine tests' host support (nginx, download types), shared with this folder's checks.
#include "engine/EngineTestSupport.cpp"
