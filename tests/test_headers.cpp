// The object the test programs' precompiled header is made beside
// (velmora_test_pch in tests/CMakeLists.txt); it holds no code of its own.
