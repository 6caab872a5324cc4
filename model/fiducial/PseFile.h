#pragma once
// Reader of the fiducial table files ("environmentPSEs.cfg", "devicePSEs.cfg").
//
// One record per data line. A line whose first character is '#' is a comment
// and fills no record; every other line, an empty one included, fills the next
// record with up to 41 numbers. Numbers are read as the classic-locale stream
// extraction of doubles reads them (decimal only: "nan", "inf" and hex are not
// numbers); reading a line stops at the first text that is not a number, and a
// value outside the double range counts as such text (its parameter stays 0).
// Numbers after the 41st are ignored; lines after the table's last record are
// not read. Memory per line is bounded: the files also arrive by TCP, so a
// line is scanned as it streams in, never held whole.
#include <string>
#include <system_error>

// Zeroes `table` (records x 41 values, parameter p of record r at
// r + records * p) and fills it from the file at `path`, past a UTF-8
// byte-order mark. A file that cannot be opened, a folder, or UTF-16 text
// leaves the table zero; the result then says why (the system's error, or
// platform::utf16Error). Prints nothing.
std::error_code readPseFile(const std::string& path, double* table, int records);

// What reading a constellation file gave.
struct ConstellationLoad {
    std::error_code error;  // the file could not be read: the table is zero
    int points = 0;         // records naming a fiducial point (a non-zero identifier)

    // Why the table holds no fiducial: the text of the error, or "no
    // fiducial in it"; empty when it holds one.
    std::string missingReason() const;
};

// readPseFile of a constellation file; a record names a point by its
// identifier (parameter 5), which no observation of a fiducial has as 0.
ConstellationLoad readConstellationFile(const std::string& path, double* table, int records);
