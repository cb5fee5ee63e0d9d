// Include in exactly one file of each test binary that loads ONNX Runtime.
#pragma once

// ONNX Runtime itself leaks a small allocation when it creates its
// environment (even when the environment is released); not ours to fix.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libonnxruntime.so\n";
}
