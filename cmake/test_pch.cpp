// The host of the test binaries' shared precompiled header (see
// cmake/zor_package.cmake); it has no code of its own.
