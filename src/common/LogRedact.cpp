/*
 * Masks secrets in text that may be cut off or malformed, in one left-to-right scan instead of an
 * XML parse. RedactForLog runs a CRedactor, then blanks control characters and limits the length.
 * Inside the redactor, Run holds back the text between tags until the next tag's name is known,
 * and CopyTag writes the tag itself and moves the shared position m_pos past it. IsSecretName
 * decides for both elements and attributes.
 */
#include "LogRedact.h"

#include <cctype>

namespace
{
constexpr std::string_view kMask = "***";
constexpr std::string_view kCut = "...";

bool IsNameChar(char c)
{
    // Bytes from 0x80 up count as name characters, so a UTF-8 name is not split. The cast keeps a
    // negative char out of isalnum, where it would be undefined.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Only text is lowered, so end must be given in lower case.
bool EndsWithNoCase(std::string_view text, std::string_view end)
{
    if (text.size() < end.size())
        return false;
    for (size_t i = 0; i < end.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i])
            return false;
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view lower)
{
    return a.size() == lower.size() && EndsWithNoCase(a, lower);
}

// Copies the text into out, masking what follows a secret start tag or precedes a secret end tag
// and every secret attribute value.
class CRedactor
{
public:
    explicit CRedactor(std::string_view text) : m_text(text) {}

    std::string Run()
    {
        bool maskNextText = false; // the last tag opened a secret element
        size_t textStart = 0;
        while (m_pos < m_text.size())
        {
            // Plain text is only stepped over; textStart marks where the pending run began.
            if (m_text[m_pos] != '<')
            {
                ++m_pos;
                continue;
            }
            std::string_view run = m_text.substr(textStart, m_pos - textStart);
            if (m_text.compare(m_pos, 9, "<![CDATA[") == 0)
            {
                size_t end = m_text.find("]]>", m_pos + 9);
                size_t stop = end == std::string_view::npos ? m_text.size() : end + 3;
                // The flag stays set after a CDATA section, so text behind it is masked too:
                // <Pwd>a<![CDATA[b]]>c</Pwd> gives three masks in a row, one for each piece.
                if (maskNextText)
                {
                    AppendText(run, true);
                    m_out += kMask;
                }
                else
                {
                    AppendText(run, false);
                    m_out.append(m_text.substr(m_pos, stop - m_pos));
                }
                m_pos = stop;
                textStart = m_pos;
                continue;
            }
            Tag tag = ScanTagName();
            // A run is secret when a secret element opened before it or one closes after it (the
            // received text may start in the middle of an element).
            AppendText(run, maskNextText || (tag.closing && tag.secret));
            CopyTag(tag);
            // An end tag or a self-closing one clears the flag, so text after <Pwd/> is not masked
            // on its account.
            maskNextText = !tag.closing && !tag.selfClosing && tag.secret;
            textStart = m_pos;
        }
        AppendText(m_text.substr(textStart), maskNextText);
        return m_out;
    }

private:
    // ScanTagName fills all but selfClosing, which is known only once CopyTag has reached the
    // tag's end.
    struct Tag
    {
        size_t start = 0;
        bool closing = false;
        bool secret = false;
        bool selfClosing = false;
    };

    void AppendText(std::string_view run, bool secret)
    {
        // An empty run adds no mask, so <Pwd></Pwd> is copied unchanged.
        if (run.empty())
            return;
        if (secret)
            m_out += kMask;
        else
            m_out += run;
    }

    // Only looks ahead and leaves m_pos alone, so that Run can write the pending text before
    // CopyTag writes the tag. A tag such as <?xml has an empty name here and is not secret.
    Tag ScanTagName()
    {
        Tag tag;
        tag.start = m_pos;
        size_t p = m_pos + 1;
        if (p < m_text.size() && m_text[p] == '/')
        {
            tag.closing = true;
            ++p;
        }
        size_t nameStart = p;
        while (p < m_text.size() && IsNameChar(m_text[p]))
            ++p;
        tag.secret = IsSecretName(m_text.substr(nameStart, p - nameStart));
        return tag;
    }

    // Copies one tag up to and including its '>' (or to the end of the text), masking secret
    // attribute values.
    void CopyTag(Tag& tag)
    {
        size_t p = tag.start + 1;
        // A comment may contain '>' and quotes, so it ends only at "-->" and is not searched for
        // attributes.
        if (m_text.compare(tag.start, 4, "<!--") == 0)
        {
            size_t end = m_text.find("-->", tag.start + 4);
            size_t stop = end == std::string_view::npos ? m_text.size() : end + 3;
            m_out.append(m_text.substr(tag.start, stop - tag.start));
            m_pos = stop;
            return;
        }
        size_t copied = tag.start;
        // Stopping at '<' as well lets an unfinished tag end where the next one starts. A '<' or
        // '>' inside a quoted value is not seen here, because p jumps past the value.
        while (p < m_text.size() && m_text[p] != '>' && m_text[p] != '<')
        {
            if (!IsNameChar(m_text[p]))
            {
                ++p;
                continue;
            }
            size_t nameStart = p;
            while (p < m_text.size() && IsNameChar(m_text[p]))
                ++p;
            std::string_view name = m_text.substr(nameStart, p - nameStart);
            size_t q = p;
            while (q < m_text.size() && IsSpace(m_text[q]))
                ++q;
            // A name without '=' is the element's own name or a bare word; p is already behind it,
            // so the loop moves on.
            if (q >= m_text.size() || m_text[q] != '=')
                continue;
            ++q;
            while (q < m_text.size() && IsSpace(m_text[q]))
                ++q;
            size_t valueStart;
            size_t valueEnd;
            size_t after;
            if (q < m_text.size() && (m_text[q] == '"' || m_text[q] == '\''))
            {
                valueStart = q + 1;
                size_t close = m_text.find(m_text[q], valueStart);
                // Without a closing quote the value runs to the end of the text, so a secret cut
                // off in the middle is masked completely.
                valueEnd = close == std::string_view::npos ? m_text.size() : close;
                after = close == std::string_view::npos ? m_text.size() : close + 1;
            }
            else
            {
                valueStart = q;
                valueEnd = q;
                while (valueEnd < m_text.size() && !IsSpace(m_text[valueEnd]) && m_text[valueEnd] != '>' &&
                       m_text[valueEnd] != '/')
                    ++valueEnd;
                after = valueEnd;
            }
            // In <a pwd="xy"> the value spans positions 8 to 10: the first 8 characters are
            // copied, then the mask, and copied becomes 10, so the closing quote and '>' follow
            // with the final append. An empty value stays as it is.
            if (IsSecretName(name) && valueEnd > valueStart)
            {
                m_out.append(m_text.substr(copied, valueStart - copied));
                m_out += kMask;
                copied = valueEnd;
            }
            p = after;
        }
        size_t stop = p;
        if (stop < m_text.size() && m_text[stop] == '>')
        {
            tag.selfClosing = stop > tag.start && m_text[stop - 1] == '/';
            ++stop;
        }
        m_out.append(m_text.substr(copied, stop - copied));
        // At least the '<' has been passed, so Run always advances.
        m_pos = stop;
    }

    std::string_view m_text;
    size_t m_pos = 0;
    std::string m_out;
};
} // namespace

bool IsSecretName(std::string_view name)
{
    // Only the part after the last colon counts: x:Pwd is compared as Pwd.
    size_t colon = name.rfind(':');
    if (colon != std::string_view::npos)
        name.remove_prefix(colon + 1);
    return EqualsNoCase(name, "cw") || EqualsNoCase(name, "ecm") || EqualsNoCase(name, "passwd") ||
           EqualsNoCase(name, "password") || EndsWithNoCase(name, "pwd");
}

std::string RedactForLog(std::string_view text, size_t maxLength)
{
    // Masking comes before the cut, since cutting first could remove the end tag that marks the
    // text before it as secret.
    std::string out = CRedactor(text).Run();
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    if (out.size() > maxLength)
    {
        // The dots count towards the limit: with 512, 509 characters are kept and 3 dots added. A
        // limit of 3 or less leaves no room for them and cuts plainly.
        if (maxLength > kCut.size())
        {
            out.resize(maxLength - kCut.size());
            out += kCut;
        }
        else
        {
            out.resize(maxLength);
        }
    }
    return out;
}
