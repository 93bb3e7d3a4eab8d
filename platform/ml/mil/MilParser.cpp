/*
 * Turns the text of a MIL program into a Program tree in one forward pass by recursive descent.
 * The lexer cuts the text into positioned tokens; the parser holds the current token and one token
 * ahead, and that look-ahead is what tells a type from a variable name and an operation without
 * results from one with them. Each grammar rule consumes its own tokens and returns the part it
 * built, which its caller stores. Errors leave as a MilParseError with a line and column, so no
 * partial program is returned.
 */
#include "platform/ml/mil/MilParser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "runtime/Text.h"

namespace velto::platform::ml::mil {

// The position is written into the message and also kept as two fields. The message may quote
// program text, so it goes through printableText first.
MilParseError::MilParseError(int line, int column, const std::string& message)
    : std::runtime_error("line " + std::to_string(line) + ", column " + std::to_string(column) +
                         ": " + printableText(message)),
      line(line),
      column(column) {}

namespace {

enum class Tok { end, ident, number, string, punct };

// A token owns a copy of its text, so it stays valid after the lexer moves on. Line and column are
// those of its first character.
struct Token {
    Tok kind = Tok::end;
    std::string text;  // identifier, number text, unescaped string, or the punctuation
    int line = 1;
    int column = 1;
};

// Tokens are made on demand, in text order, with no way back. The lexer only views the text, which
// must therefore outlive it.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // The first character picks the kind. At the end of the text this returns an empty end token,
    // and does so again on every later call, so the parser can keep filling its look-ahead past
    // the last real token.
    Token next() {
        skipSpace();
        Token t;
        t.line = line_;
        t.column = column_;
        if (pos_ >= text_.size()) return t;
        const char c = text_[pos_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            t.kind = Tok::ident;
            while (pos_ < text_.size() && isIdentChar(text_[pos_])) t.text += take();
            return t;
        }
        // A sign or a dot starts a number only when a letter, digit or dot follows. So "-5", ".5"
        // and "-inf" are each one number token, while the '-' of "->" falls through to the
        // punctuation below.
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            ((c == '-' || c == '+' || c == '.') && pos_ + 1 < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_ + 1])) ||
              text_[pos_ + 1] == '.'))) {
            t.kind = Tok::number;
            t.text += take();
            bool hex = false;
            // Takes letters, digits and dots without checking that they form a number; the code
            // that converts the token does that. A sign belongs to the number only right after its
            // exponent mark: 'e' in decimal, 'p' in hex, where 'e' is a digit. So "1e-5" and
            // "0x1p-3" are one token each, but "0x1e-5" ends at "0x1e".
            while (pos_ < text_.size()) {
                const char d = text_[pos_];
                const char prev = t.text.back();
                if (std::isalnum(static_cast<unsigned char>(d)) || d == '.') {
                    if (d == 'x' || d == 'X') hex = true;
                    t.text += take();
                } else if ((d == '-' || d == '+') &&
                           (hex ? (prev == 'p' || prev == 'P') : (prev == 'e' || prev == 'E'))) {
                    t.text += take();
                } else {
                    break;
                }
            }
            return t;
        }
        if (c == '"') {
            t.kind = Tok::string;
            take();
            for (;;) {
                // The error points at the opening quote, since the end of the text says little
                // about which string was left open.
                if (pos_ >= text_.size())
                    throw MilParseError(t.line, t.column, "unterminated string");
                char d = take();
                if (d == '"') break;
                // The escaped character is taken before it can be tested as a closing quote, so \"
                // stays inside the string. An escape not listed here stands for the character
                // itself, which covers \" and \\.
                if (d == '\\') {
                    if (pos_ >= text_.size())
                        throw MilParseError(t.line, t.column, "unterminated string");
                    d = take();
                    switch (d) {
                        case 'n':
                            d = '\n';
                            break;
                        case 't':
                            d = '\t';
                            break;
                        case 'r':
                            d = '\r';
                            break;
                        case '0':
                            d = '\0';
                            break;
                        default:
                            break;
                    }
                }
                t.text += d;
            }
            return t;
        }
        t.kind = Tok::punct;
        // Must come before the table below, which has no '-' of its own. '>' is always a token by
        // itself, so the ">>" that closes two nested types comes out as two tokens.
        if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
            take();
            take();
            t.text = "->";
            return t;
        }
        static constexpr std::string_view puncts = "()[]{}<>,=;?";
        if (puncts.find(c) == std::string_view::npos)
            throw MilParseError(t.line, t.column, std::string("unexpected character '") + c + "'");
        t.text = std::string(1, take());
        return t;
    }

private:
    static bool isIdentChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    }
    // Every character is consumed here, which is what keeps the line and column right. Columns
    // count bytes, so a UTF-8 character of three bytes moves the column by three.
    char take() {
        const char c = text_[pos_++];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        return c;
    }
    // Skips blanks and // comments. A comment stops before its newline, which the next turn of the
    // loop takes as a blank.
    void skipSpace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                take();
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (pos_ < text_.size() && text_[pos_] != '\n') take();
            } else {
                break;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
};

// Each rule starts with current_ on its first token and leaves it on the first token after the
// rule. The list loops ask for a comma only when the closing mark does not follow and then test
// for that mark again, so a trailing comma is accepted, as in "[1, 2,]".
class Parser {
public:
    // Both tokens must be filled before any rule runs. The lexer works one token ahead, so a bad
    // character is reported as soon as it becomes the look-ahead, before the parser reaches it.
    explicit Parser(std::string_view text) : lexer_(text) {
        current_ = lexer_.next();
        ahead_ = lexer_.next();
    }

    Program program() {
        Program p;
        // Kept for the check at the end, when the current token is already the end of the text.
        const Token start = current_;
        expectIdent("program");
        expect("(");
        if (current_.kind != Tok::number) fail("expected the program version");
        // The version stays as written; it is not converted to a number.
        p.version = advance().text;
        expect(")");
        if (is("[")) p.attributes = attributes();
        expect("{");
        while (!is("}")) p.functions.push_back(function());
        expect("}");
        if (current_.kind != Tok::end) fail("unexpected text after the program");
        if (p.functions.empty())
            throw MilParseError(start.line, start.column, "the program has no function");
        return p;
    }

private:
    // Counts one level of nesting for as long as it is in scope. Types, arrays, dict bodies,
    // argument lists and blocks each hold one, and all share a single counter, so an array inside
    // two nested blocks counts three levels. Recursion through these rules stops with an error at
    // the limit instead of using up the stack.
    struct Depth {
        explicit Depth(Parser& p) : p(p) {
            if (++p.depth_ > MilParser::maxNesting)
                p.fail("nesting deeper than " + std::to_string(MilParser::maxNesting) + " levels");
        }
        ~Depth() { --p.depth_; }
        Parser& p;
    };

    // Reports the current token's position. A rule that has already advanced past the offending
    // token must throw with a position it saved earlier instead.
    [[noreturn]] void fail(const std::string& message) const {
        throw MilParseError(current_.line, current_.column, message);
    }
    std::string describe(const Token& t) const {
        switch (t.kind) {
            case Tok::end:
                return "the end of the text";
            case Tok::string:
                return "a string";
            default:
                return "'" + t.text + "'";
        }
    }
    bool is(std::string_view punct) const {
        return current_.kind == Tok::punct && current_.text == punct;
    }
    bool aheadIs(std::string_view punct) const {
        return ahead_.kind == Tok::punct && ahead_.text == punct;
    }
    // Returns the consumed token by value, because current_ is overwritten by the look-ahead.
    Token advance() {
        Token t = std::move(current_);
        current_ = std::move(ahead_);
        ahead_ = lexer_.next();
        return t;
    }
    void expect(std::string_view punct) {
        if (!is(punct)) fail("expected '" + std::string(punct) + "', found " + describe(current_));
        advance();
    }
    void expectIdent(std::string_view word) {
        if (current_.kind != Tok::ident || current_.text != word)
            fail("expected '" + std::string(word) + "', found " + describe(current_));
        advance();
    }
    std::string identifier(const char* what) {
        if (current_.kind != Tok::ident)
            fail(std::string("expected ") + what + ", found " + describe(current_));
        return advance().text;
    }
    std::int64_t integer(const char* what) {
        if (current_.kind != Tok::number) fail(std::string("expected ") + what);
        const auto t = advance();
        // strtoll sets errno on overflow but never clears it, so an old value would look like a
        // failure. Testing *end demands that the whole token was used: in base 10 "1.5" and "0x10"
        // both stop early and are rejected.
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(t.text.c_str(), &end, 10);
        if (errno || *end) throw MilParseError(t.line, t.column, "bad integer '" + t.text + "'");
        return v;
    }

    // Whether the current token starts a type (and so a literal or a typed name).
    bool startsType() const {
        // The words that take parameters count as types only before '<', so a variable may still
        // be called "list" or "state". An element type's name counts as a type wherever it stands.
        if (current_.kind != Tok::ident) return false;
        const auto& w = current_.text;
        if (w == "tensor" || w == "list" || w == "tuple" || w == "dict" || w == "state")
            return aheadIs("<");
        return dtypeFromName(w).has_value();
    }

    // A bare element type, such as the one in "int32 x", returns at once with no dimensions, as a
    // scalar. The other forms go on to their parameters between '<' and '>', calling this method
    // again for the types inside.
    Type type() {
        Depth depth(*this);
        Type t;
        const auto word = identifier("a type");
        if (auto d = dtypeFromName(word)) {
            t.dtype = *d;
            return t;
        }
        expect("<");
        if (word == "tensor") {
            const Token at = current_;
            const auto name = identifier("an element type");
            auto d = dtypeFromName(name);
            if (!d) throw MilParseError(at.line, at.column, "unknown element type '" + name + "'");
            t.dtype = *d;
            expect(",");
            expect("[");
            while (!is("]")) {
                // Tested before a dimension is added, so a shape of exactly maxRank dimensions
                // passes and the next one fails.
                if (static_cast<int>(t.shape.size()) >= MilParser::maxRank)
                    fail("rank above " + std::to_string(MilParser::maxRank));
                // A '?' or a symbolic name both become -1, an unknown size. The name is dropped,
                // so two dimensions with the same name are not tied together.
                if (is("?") || current_.kind == Tok::ident) {
                    advance();
                    t.shape.push_back(-1);
                } else {
                    const Token at = current_;
                    const auto v = integer("a dimension");
                    if (v < 0) throw MilParseError(at.line, at.column, "negative dimension");
                    t.shape.push_back(v);
                }
                if (!is("]")) expect(",");
            }
            expect("]");
        } else if (word == "state") {
            t.kind = Type::Kind::state;
            t.elements.push_back(type());
        } else if (word == "list") {
            t.kind = Type::Kind::list;
            t.elements.push_back(type());
            if (is(",")) {
                advance();
                if (is("?"))
                    advance();
                else
                    t.listLength = integer("a list length");
            }
        } else if (word == "tuple" || word == "dict") {
            t.kind = word == "tuple" ? Type::Kind::tuple : Type::Kind::dict;
            while (!is(">")) {
                t.elements.push_back(type());
                if (!is(">")) expect(",");
            }
            // literalAfterType() indexes elements 0 and 1 of a dict type and relies on this check.
            if (t.kind == Type::Kind::dict && t.elements.size() != 2)
                fail("a dict type names a key and a value type");
        } else {
            fail("unknown type '" + word + "'");
        }
        expect(">");
        return t;
    }

    // One element of a literal of element type `dtype`.
    void scalar(DType dtype, Literal& out) {
        // A copy, since advance() replaces current_ while the text and position are still needed
        // below. Strings go to out.strings, floats and booleans (as 1 or 0) to out.numbers, and
        // the remaining types to out.integers.
        const Token t = current_;
        if (dtype == DType::string) {
            if (t.kind != Tok::string) fail("expected a string");
            out.strings.push_back(advance().text);
            return;
        }
        if (dtype == DType::boolean) {
            if (t.kind == Tok::ident && (t.text == "true" || t.text == "false")) {
                out.numbers.push_back(advance().text == "true" ? 1 : 0);
                return;
            }
            if (t.kind == Tok::number) {
                out.numbers.push_back(number() != 0 ? 1 : 0);
                return;
            }
            fail("expected true or false");
        }
        if (isFloat(dtype)) {
            out.numbers.push_back(number());
            return;
        }
        if (t.kind != Tok::number) fail("expected an integer");
        advance();
        errno = 0;
        char* end = nullptr;
        // Literals keep integers as signed 64-bit values, so a uint64 above INT64_MAX is refused
        // rather than wrapped to a negative number.
        if (dtype == DType::uint64 && !t.text.starts_with("-")) {
            const unsigned long long v = std::strtoull(t.text.c_str(), &end, 0);
            if (errno || *end || v > static_cast<unsigned long long>(INT64_MAX))
                throw MilParseError(t.line, t.column, "bad integer '" + t.text + "'");
            out.integers.push_back(static_cast<std::int64_t>(v));
            return;
        }
        // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16.
        const long long v = std::strtoll(t.text.c_str(), &end, 0);
        if (errno || *end) throw MilParseError(t.line, t.column, "bad integer '" + t.text + "'");
        out.integers.push_back(v);
    }

    // Accepts inf, nan, true and false as words. A signed "-inf" never gets to the word test,
    // because the lexer delivers it as a number token, which is converted with the others below.
    double number() {
        const Token t = current_;
        if (t.kind == Tok::ident && (t.text == "inf" || t.text == "nan")) {
            advance();
            return t.text == "inf" ? INFINITY : NAN;
        }
        if (t.kind == Tok::ident && (t.text == "true" || t.text == "false")) {
            advance();
            return t.text == "true" ? 1 : 0;
        }
        if (t.kind != Tok::number) fail("expected a number, found " + describe(t));
        advance();
        char* end = nullptr;
        const double v = rt::text::parseCNumber(t.text.c_str(), &end);
        if (*end) throw MilParseError(t.line, t.column, "bad number '" + t.text + "'");
        return v;
    }

    // Appends the values to one flat list in reading order, whatever the brackets: for shape [2,
    // 2], both [[1, 2], [3, 4]] and [1, 2, 3, 4] give 1, 2, 3, 4. The limit applies to the total
    // in `out`, so nested calls pass it on unchanged.
    void array(DType dtype, Literal& out, std::int64_t limit) {
        Depth depth(*this);
        expect("[");
        while (!is("]")) {
            if (is("[")) {
                array(dtype, out, limit);
            } else {
                // Stops at the first value too many, so a long list under a small type is not read
                // into memory. With a limit of 2, the third value finds a count of 2 and fails.
                if (out.count() >= limit) fail("more values than the type holds");
                scalar(dtype, out);
            }
            if (!is("]")) expect(",");
        }
        expect("]");
    }

    // Reads the parenthesised part of a literal whose type is already known; the type decides how
    // the values are read. Dicts and tensors are supported, and other kinds fail.
    Literal literalAfterType(Type t) {
        Literal lit;
        lit.type = std::move(t);
        // The count can be checked only after the values are read, so the position of the opening
        // parenthesis is saved for those errors.
        const auto line = current_.line, column = current_.column;
        expect("(");
        if (lit.type.kind == Type::Kind::dict) {
            Depth depth(*this);
            expect("{");
            while (!is("}")) {
                expect("{");
                Literal key, value;
                // The entries are written without types, so each side gets its type from the dict
                // before rawValue() reads it. Entries keep their order, and a repeated key is kept
                // too.
                key.type = lit.type.elements[0];
                value.type = lit.type.elements[1];
                rawValue(key);
                expect(",");
                rawValue(value);
                expect("}");
                lit.entries.push_back({std::move(key), std::move(value)});
                if (!is("}")) expect(",");
            }
            expect("}");
        } else if (lit.type.kind == Type::Kind::tensor) {
            if (current_.kind == Tok::ident && current_.text == "BLOBFILE") {
                advance();
                lit.blob = blobFile();
            } else {
                rawValue(lit);
            }
        } else {
            fail("a literal of type " + lit.type.describe() + " is not supported");
        }
        expect(")");
        // Values written in the text must fill the type exactly: shape [2, 3] needs 6, and an
        // empty shape needs 1. A blob literal has no values in the text to count, so it skips this
        // check.
        if (lit.type.kind == Type::Kind::tensor && !lit.blob) {
            std::int64_t expected = 1;
            for (auto d : lit.type.shape) {
                if (d < 0) throw MilParseError(line, column, "a literal needs a fixed shape");
                if (__builtin_mul_overflow(expected, d, &expected))
                    throw MilParseError(line, column, "literal shape too large");
            }
            if (lit.count() != expected)
                throw MilParseError(line, column,
                                    "the literal holds " + std::to_string(lit.count()) +
                                        " values but its type " + lit.type.describe() + " holds " +
                                        std::to_string(expected));
        }
        return lit;
    }

    // The values of a tensor literal (or a dict key/value written without its type).
    void rawValue(Literal& lit) {
        if (lit.type.kind != Type::Kind::tensor) fail("unsupported dict element type");
        // This limit only stops an overlong list early. An unknown or overflowing dimension sets
        // it to INT64_MAX, and literalAfterType() then rejects such a tensor literal by its shape.
        // A scalar starts from 1 and may be written with or without brackets.
        std::int64_t limit = 1;
        for (auto d : lit.type.shape)
            if (d < 0 || __builtin_mul_overflow(limit, d, &limit)) limit = INT64_MAX;
        if (is("["))
            array(lit.type.dtype, lit, limit);
        else
            scalar(lit.type.dtype, lit);
    }

    // The members may come in either order, and both are required. Each is a full typed literal:
    // one string for the path, one non-negative integer for the offset.
    BlobReference blobFile() {
        BlobReference ref;
        expect("(");
        bool havePath = false, haveOffset = false;
        while (!is(")")) {
            const auto key = identifier("'path' or 'offset'");
            expect("=");
            const auto value = literal();
            if (key == "path" && value.type.dtype == DType::string && value.strings.size() == 1) {
                ref.path = value.strings[0];
                havePath = true;
            } else if (key == "offset" && value.integers.size() == 1 && value.integers[0] >= 0) {
                ref.offset = static_cast<std::uint64_t>(value.integers[0]);
                haveOffset = true;
            } else {
                fail("bad BLOBFILE member '" + key + "'");
            }
            if (!is(")")) expect(",");
        }
        expect(")");
        if (!havePath || !haveOffset) fail("BLOBFILE needs a path and an offset");
        return ref;
    }

    Literal literal() {
        if (!startsType()) fail("expected a typed literal, found " + describe(current_));
        return literalAfterType(type());
    }

    std::map<std::string, Literal> attributes() {
        std::map<std::string, Literal> out;
        expect("[");
        while (!is("]")) {
            const auto key = identifier("an attribute name");
            expect("=");
            // A repeated name replaces the earlier value, and the map orders attributes by name,
            // not as written.
            out[key] = literal();
            if (!is("]")) expect(",");
        }
        expect("]");
        return out;
    }

    ArgumentItem argumentItem() {
        ArgumentItem item;
        if (startsType())
            item.literal = std::make_shared<Literal>(literal());
        else
            item.variable = identifier("a variable or a literal");
        return item;
    }

    // isList records the parentheses, so a list of one item stays distinct from a single argument.
    Argument argument() {
        Argument a;
        if (is("(")) {
            Depth depth(*this);
            advance();
            a.isList = true;
            while (!is(")")) {
                a.items.push_back(argumentItem());
                if (!is(")")) expect(",");
            }
            expect(")");
        } else {
            a.items.push_back(argumentItem());
        }
        return a;
    }

    NamedType namedType() {
        NamedType n;
        n.type = type();
        n.name = identifier("a name");
        return n;
    }

    std::vector<NamedType> namedTypes() {
        std::vector<NamedType> out;
        expect("(");
        while (!is(")")) {
            out.push_back(namedType());
            if (!is(")")) expect(",");
        }
        expect(")");
        return out;
    }

    // `[(inputs)] { operations } -> (outputs)`; returns whether a ';' closed it.
    bool block(Block& b) {
        Depth depth(*this);
        if (is("(")) b.inputs = namedTypes();
        expect("{");
        while (!is("}")) {
            // Without this test the missing brace would be reported as a missing type, from inside
            // operation().
            if (current_.kind == Tok::end) fail("unterminated block");
            b.operations.push_back(operation());
        }
        expect("}");
        expect("->");
        expect("(");
        while (!is(")")) {
            b.outputs.push_back(identifier("an output name"));
            if (!is(")")) expect(",");
        }
        expect(")");
        if (is(";")) {
            advance();
            return true;
        }
        return false;
    }

    Operation operation() {
        Operation op;
        // Saved before anything is consumed, so the position is that of the operation's first
        // token, its result type if it has one.
        op.line = current_.line;
        op.column = current_.column;
        // An op without results (write_state) starts with its name.
        const bool resultless = current_.kind == Tok::ident && aheadIs("(");
        if (!resultless) {
            if (is("("))
                op.results = namedTypes();
            else
                op.results.push_back(namedType());
            expect("=");
        }
        op.type = identifier("an operation");
        expect("(");
        while (!is(")")) {
            auto name = identifier("a parameter name");
            expect("=");
            op.inputs.emplace_back(std::move(name), argument());
            if (!is(")")) expect(",");
        }
        expect(")");
        if (is("[")) op.attributes = attributes();
        // Control-flow ops carry two blocks; a '(' after a closed block is otherwise the next
        // op's result list.
        const std::size_t blockCount = op.type == "cond" || op.type == "while_loop" ? 2 : 0;
        bool closed = false;
        // A '{' always opens another block, as no operation starts with one. A '(' is ambiguous:
        // it is a block's input list unless the last block was closed by ';' and the op has its
        // full number. For a cond, '(' after a first block ending in ';' starts the second block;
        // after a second such block it starts the next operation's results.
        while (is("{") || (is("(") && (!closed || op.blocks.size() < blockCount))) {
            op.blocks.emplace_back();
            closed = block(op.blocks.back());
        }
        // The ';' may already have been taken by the last block, so it is required here only when
        // no block closed the operation.
        if (is(";"))
            advance();
        else if (!closed)
            fail("expected ';', found " + describe(current_));
        return op;
    }

    Function function() {
        Function f;
        expectIdent("func");
        f.name = identifier("a function name");
        expect("<");
        f.opset = identifier("an opset");
        expect(">");
        f.inputs = namedTypes();
        if (is("[")) f.attributes = attributes();
        // The result is ignored because a ';' after a function's outputs is optional.
        block(f.body);
        return f;
    }

    Lexer lexer_;
    Token current_;
    Token ahead_;
    int depth_ = 0;
};

}  // namespace

// Each call builds its own parser, so calls share no state. The text is read only while the call
// runs.
Program MilParser::parse(std::string_view text) {
    return Parser(text).program();
}

}  // namespace velto::platform::ml::mil
