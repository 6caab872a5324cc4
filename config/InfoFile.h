#pragma once
// The reader of the INFO files kxHub and its tools read ("kxHub.info",
// "filter.info"): the format of Boost property_tree's read_info, node for
// node and with its error texts, over text that an editor may have saved
// with a byte-order mark. The mark is skipped in the file and in every file
// it includes; UTF-16 text is refused. Each node keeps the file and line it
// was written in, for reports that point at it.
#include <cstddef>
#include <istream>
#include <list>
#include <string>

#include <boost/property_tree/detail/info_parser_error.hpp>
#include <boost/property_tree/ptree.hpp>

namespace infofile {

struct Node {
    std::string name;
    std::string data;
    std::string file;          // the file it was written in, named as read names it
    unsigned long line = 0;    // counted from 1
    std::size_t order = 0;     // place among all nodes, included files inline
    std::list<Node> children;  // a list: a node stays in place while siblings are added
};

// A file refused for its encoding: "<file>: UTF-16 text; save it as UTF-8".
class EncodingError : public boost::property_tree::info_parser::info_parser_error {
public:
    using info_parser_error::info_parser_error;
};

// The file at path; its errors and nodes name it `name` (path when empty).
// An included file is found from the current directory and named by its
// "#include" line, as read_info does. Throws info_parser_error with
// read_info's texts ("<name>: cannot open file for reading",
// "<name>(<line>): unmatched {") or EncodingError.
Node read(const std::string& path, const std::string& name = {});

// The same from a stream of text already open, named `name`.
Node read(std::istream& in, const std::string& name);

// The property tree read_info builds of the same text.
boost::property_tree::ptree toTree(const Node& root);

// toTree(read(path)).
boost::property_tree::ptree readTree(const std::string& path);

} // namespace infofile
