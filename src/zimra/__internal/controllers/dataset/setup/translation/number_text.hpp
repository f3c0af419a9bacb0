// Numbers as the label files carry them: the text Python's repr() gives a
// float, so that a translated line reads exactly as the layout defines it,
// and the whole number Python's int() makes of a coordinate's text.
#pragma once

#include <string>

namespace zimra_dataset_setup {

// The shortest text that reads back as the same double, as Python's repr()
// writes it: positional from 1e-4 up to 1e16, "1.0" for whole numbers,
// scientific with a signed two-digit exponent otherwise ("5e-05").
std::string float_repr(double value);

// Appends float_repr(value) to `out`, without a string of its own.
void append_float_repr(std::string &out, double value);

// int(text) as Python gives it, when that is plain to see here: texts of
// ASCII digits (signs, underscores between digits and white space around
// allowed), the value in `out`, clamped to what a long long holds. `python`
// for anything else that might still be a whole number to Python (other
// digits); `fault` otherwise.
enum class Whole { value, fault, python };
Whole whole_text(const std::string &text, long long &out);

} // namespace zimra_dataset_setup
