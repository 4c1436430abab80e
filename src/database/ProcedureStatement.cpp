/*
 * Splits a procedure call into a bare name and a list of argument texts in one pass from left to
 * right. A single index moves over the statement, and any character that fits nowhere ends the
 * parse with false. Whether the name exists and the arguments suit it is left to RunStatement.
 */
#include "ProcedureStatement.h"

#include "common/PlainText.h"

#include <cctype>

namespace
{

// The word has to be given in lower case, since only the statement's side is lowered. The blank or
// end required after it keeps a name such as "execute_x" from losing its first four letters.
bool StartsWithWord(const std::string& s, size_t at, const char* word)
{
    size_t i = 0;
    for (; word[i]; ++i)
        if (at + i >= s.size() || std::tolower(static_cast<unsigned char>(s[at + i])) != word[i])
            return false;
    return at + i == s.size() || IsBlank(s[at + i]);
}
} // namespace

bool CProcedureStatement::Parse(const std::string& statement)
{
    name.clear();
    arguments.clear();
    size_t i = 0, n = statement.size();
    auto skip = [&]
    {
        while (i < n && IsBlank(statement[i]))
            ++i;
    };
    skip();
    if (StartsWithWord(statement, i, "exec"))
    {
        i += 4;
        skip();
    }
    size_t start = i;
    while (i < n && (std::isalnum(static_cast<unsigned char>(statement[i])) || statement[i] == '_' ||
                     statement[i] == '.'))
        ++i;
    name = statement.substr(start, i - start);
    if (name.rfind("dbo.", 0) == 0)
        name = name.substr(4);
    if (name.empty() || name.find('.') != std::string::npos)
        return false;
    size_t lastQuote = statement.rfind('\'');
    skip();
    while (i < n)
    {
        CProcedureArgument arg;
        if (statement[i] == '\'')
        {
            size_t close = statement.find('\'', i + 1);
            if (close == std::string::npos)
                return false;
            // Anything but a comma or the end after the closing quote: the quote belongs to the
            // text, which then is the last argument and runs to the last quote.
            size_t after = close + 1;
            while (after < n && IsBlank(statement[after]))
                ++after;
            // In pr_x 'a'b' the quote after a is followed by b, so the argument is extended to the
            // last quote and its text is a'b.
            if (after < n && statement[after] != ',')
                close = lastQuote;
            if (close <= i)
                return false;
            arg.quoted = true;
            arg.text = statement.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        else
        {
            size_t s = i;
            if (statement[i] == '-' || statement[i] == '+')
                ++i;
            // Digits only: "12ab" yields 12, and the a is then refused as it is not a comma.
            while (i < n && std::isdigit(static_cast<unsigned char>(statement[i])))
                ++i;
            arg.text = statement.substr(s, i - s);
            if (arg.text.empty() || arg.text == "-" || arg.text == "+")
                return false;
        }
        arguments.push_back(arg);
        skip();
        if (i == n)
            break;
        if (statement[i] != ',')
            return false;
        ++i;
        skip();
        // A comma promises another argument, so a trailing one is refused.
        if (i == n)
            return false;
    }
    return true;
}
