/*
 * Parses INFO text into Node trees that remember where each entry was written, and turns such a
 * tree into a Boost property tree. The path overload of read opens the file and passes it to the
 * stream overload, which checks the encoding and runs one Reader over the text. The Reader calls
 * itself for each "#include" and puts the included nodes into the block that is open at that
 * point. toTree then copies names and data and drops the places.
 */
#include "config/InfoFile.h"

#include "platform/TextEncoding.h"

#include <boost/property_tree/detail/info_parser_read.hpp>

#include <fstream>
#include <stack>

namespace infofile {
namespace {

namespace info = boost::property_tree::info_parser;
using info::info_parser_error;

// The top file has depth 0 and the test is "greater than", so a file that includes itself is
// stopped at depth 101.
constexpr int maxIncludeDepth = 100;

void refuseUtf16(std::istream& in, const std::string& name)
{
    if (platform::skipByteOrderMark(in) == platform::TextStart::utf16)
        throw EncodingError(platform::utf16Reason, name, 0);
}

// read_info's state machine step for step, with its word readers: the same
// nodes, and the same error at the same line.
class Reader {
public:
    // State, line counter and block stack are local to each call, so an included file must balance
    // its own braces and leaves the including file's state untouched.
    void read(std::istream& stream, Node& root, const std::string& file, int depth)
    {
        enum class State { key, data, dataContinued };
        State state = State::key;
        // The key that a following '{' would open. It and the pointers in open stay valid as
        // siblings are added because children is a std::list.
        Node* last = nullptr;
        std::stack<Node*> open;
        open.push(&root);
        unsigned long lineNo = 0;
        std::string line;
        try {
            while (stream.good()) {
                ++lineNo;
                std::getline(stream, line);
                if (!stream.good() && !stream.eof())
                    throw info_parser_error("read error", file, lineNo);
                const char* text = line.c_str();
                info::skip_whitespace(text);
                if (*text == '#') {
                    ++text;
                    if (info::read_word(text) != "include")
                        throw info_parser_error("unknown directive", file, lineNo);
                    if (depth > maxIncludeDepth)
                        throw info_parser_error("include depth too large, probably recursive include", file,
                                                lineNo);
                    const std::string name = info::read_string(text, static_cast<bool*>(nullptr));
                    std::ifstream included(name);
                    if (!included.good())
                        throw info_parser_error("cannot open include file " + name, file, lineNo);
                    refuseUtf16(included, name);
                    read(included, *open.top(), name, depth + 1);
                    info::skip_whitespace(text);
                    if (*text != '\0')
                        throw info_parser_error("expected end of line", file, lineNo);
                    continue;
                }
                while (true) {
                    info::skip_whitespace(text);
                    if (*text == '\0' || *text == ';') {
                        // A key may end its line without data. last is kept, so a '{' on the next
                        // line still opens that key's block. A continued string stays continued
                        // across blank and comment lines.
                        if (state == State::data)
                            state = State::key;
                        break;
                    }
                    if (state == State::dataContinued) {
                        if (*text != '"')
                            throw info_parser_error("expected \" after \\ in previous line", "", 0);
                        bool more = false;
                        last->data += info::read_string(text, &more);
                        state = more ? State::dataContinued : State::key;
                    } else if (*text == '{') {
                        // A block belongs to the key before it.
                        if (state == State::key && last == nullptr)
                            throw info_parser_error("unexpected {", "", 0);
                        open.push(last);
                        last = nullptr;
                        ++text;
                        state = State::key;
                    } else if (*text == '}') {
                        // The root lies at the bottom of the stack and is never popped.
                        if (open.size() <= 1)
                            throw info_parser_error("unmatched }", "", 0);
                        open.pop();
                        last = nullptr;
                        ++text;
                        state = State::key;
                    } else if (state == State::key) {
                        Node node;
                        node.name = info::read_key(text);
                        node.file = file;
                        node.line = lineNo;
                        node.order = count++;
                        open.top()->children.push_back(std::move(node));
                        last = &open.top()->children.back();
                        state = State::data;
                    } else {
                        // After the data the state is key again, so "a 1 b 2" on one line gives
                        // two siblings, while a '{' after the 1 opens a block under a.
                        bool more = false;
                        last->data = info::read_data(text, &more);
                        state = more ? State::dataContinued : State::key;
                    }
                }
            }
            if (open.size() != 1)
                throw info_parser_error("unmatched {", "", 0);
        } catch (const EncodingError&) {
            // Passed on first because its line is 0: the handler below would turn it into a plain
            // parser error placed in the including file.
            throw;
        } catch (const info_parser_error& e) {
            // The word readers know no place; the line being read is it.
            if (e.line() == 0)
                throw info_parser_error(e.message(), file, lineNo);
            throw;
        }
    }

private:
    // Runs on through included files, which gives every node of one read a distinct place in
    // reading order.
    std::size_t count = 0;
};

// Each child is inserted before its own children are filled in through the returned iterator.
// Repeated names remain separate entries.
void addChildren(const Node& node, boost::property_tree::ptree& tree)
{
    for (const Node& child : node.children)
        addChildren(child, tree.push_back({child.name, boost::property_tree::ptree(child.data)})->second);
}

} // namespace

// path is what gets opened; name only labels errors and nodes, so a caller can show a short name
// for a file in another directory.
Node read(const std::string& path, const std::string& name)
{
    const std::string& file = name.empty() ? path : name;
    std::ifstream stream(path);
    if (!stream)
        throw info_parser_error("cannot open file for reading", file, 0);
    return read(stream, file);
}

Node read(std::istream& in, const std::string& name)
{
    refuseUtf16(in, name);
    Node root;
    Reader().read(in, root, name, 0);
    return root;
}

boost::property_tree::ptree toTree(const Node& root)
{
    boost::property_tree::ptree tree;
    addChildren(root, tree);
    return tree;
}

boost::property_tree::ptree readTree(const std::string& path)
{
    return toTree(read(path));
}

} // namespace infofile
