// A target's reading of one input, as text: the fuzzer only
// runs it; describe_main.cpp prints it for the tests that compare it with
// the reference readers (Python's json, OpenCV).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string zimra_fuzz_describe(const std::uint8_t *data, std::size_t size);
