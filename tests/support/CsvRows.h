#pragma once
// Rows of numbers of the generator's CSV files (frames.csv, fiducials.csv,
// groundtruth.csv), the header line skipped.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kxtest {

inline std::vector<std::vector<double>> csvRows(const std::filesystem::path& file)
{
    std::vector<std::vector<double>> rows;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<double> v;
        std::stringstream fields(line);
        for (std::string f; std::getline(fields, f, ',');)
            v.push_back(std::stod(f));
        rows.push_back(std::move(v));
    }
    return rows;
}

} // namespace kxtest
