// The navigation-style XML class the programs read and build their XML with, over pugixml.
// Positions: the parent (the level being walked), the main position (an element at that level)
// and the child position (an element inside the main one). Absent attributes and texts read as "".
#pragma once

#include <pugixml.hpp>
#include <string>

class CMarkupSTL
{
public:
    CMarkupSTL();
    explicit CMarkupSTL(const char* text);
    CMarkupSTL(const CMarkupSTL&) = delete;
    CMarkupSTL& operator=(const CMarkupSTL&) = delete;

    // Parse a document; an empty or null text gives an empty document. False on bad XML, with
    // GetError() telling why; the document is empty then.
    bool SetDoc(const char* text);
    bool SetDoc(const std::string& text) { return SetDoc(text.c_str()); }
    bool Load(const char* fileName);
    bool Load(const std::string& fileName) { return Load(fileName.c_str()); }
    // The document as text, without added whitespace.
    std::string GetDoc() const;
    const std::string& GetError() const { return m_error; }

    // Next element at the current level after the main position (any name when null or empty).
    bool FindElem(const char* name = nullptr);
    // Next element inside the main position after the child position; without a main position
    // the first element of the current level becomes the main position first.
    bool FindChildElem(const char* name = nullptr);
    // The main position becomes the parent and the child position the main position.
    bool IntoElem();
    // Back up one level: the parent becomes the main position, the old main the child position.
    bool OutOfElem();
    void ResetPos();
    void ResetMainPos();
    void ResetChildPos();

    std::string GetTagName() const;
    std::string GetChildTagName() const;
    std::string GetAttrib(const char* name) const;
    std::string GetChildAttrib(const char* name) const;
    std::string GetData() const;
    std::string GetChildData() const;

    // New element after the main position (at the end of the level without one); it becomes the
    // main position. False where it would give the document a second root.
    bool AddElem(const char* name, const char* data = nullptr);
    bool AddElem(const char* name, int data);
    // New element inside the main position, after the child position; it becomes the child position.
    bool AddChildElem(const char* name, const char* data = nullptr);
    bool AddChildElem(const char* name, int data);
    // Sets (adds or replaces) an attribute of the main or child position.
    bool AddAttrib(const char* name, const char* value);
    bool AddAttrib(const char* name, int value);
    bool AddChildAttrib(const char* name, const char* value);
    bool AddChildAttrib(const char* name, int value);

private:
    bool Parse(const char* data, size_t size);
    static pugi::xml_node NextElement(pugi::xml_node from, pugi::xml_node parent, const char* name);
    static std::string TextOf(pugi::xml_node node);
    static bool SetText(pugi::xml_node node, const char* data);

    pugi::xml_document m_doc;
    pugi::xml_node m_parent;
    pugi::xml_node m_main;
    pugi::xml_node m_child;
    std::string m_error;
};
