// The panel's single entry point for building user interface from markup: it owns the markup
// parser with the skin's styles, makes the element of each tag, numbers the controls, and builds
// either the content of an existing dialog, menu or panel (LoadInto) or a new control subtree
// under an element at a rectangle (CreateFromFile). Elements live only while one build runs; the
// controls stay with their parents.
//
// Nothing a skin file holds makes a build throw or crash: every problem is reported with its
// place (GetDiagnostics), a page that includes itself or nests too deep is refused, and the rest
// of the page is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "panel/markup/zml_diagnostics.h"
#include "panel/markup/zml_parser.h"

struct IxSkinObject;

struct IZmlController {
    // The root control of the new subtree, placed under the parent element's control; null when
    // nothing was built.
    virtual IxSkinObject* CreateFromFile(const std::u16string& path, IZmlObject* parent,
                                         const ZmlRect* rect) = 0;
    // Builds the file into an existing dialog, menu or panel; false when nothing was built.
    virtual bool LoadInto(const std::u16string& path, IxSkinObject* target,
                          const ZmlRect* rect) = 0;
    virtual void Release() = 0;
    virtual ~IZmlController() = default;
};

class CZmlController : public IZmlController, public IZmlParserListener, public IZmlProblemSink {
public:
    // Builds nested deeper than this (pages embedding pages) are refused.
    static constexpr size_t kMaxBuildDepth = 8;
    // Problems kept for the shell to show; later ones are only counted.
    static constexpr size_t kMaxDiagnostics = 500;

    CZmlController();

    // Creates the parser and loads the skin's "DesignDictResource.zml"; without it the
    // controller has no parser and builds nothing.
    bool LoadDesignDictionary();

    IxSkinObject* CreateFromFile(const std::u16string& path, IZmlObject* parent,
                                 const ZmlRect* rect) override;
    bool LoadInto(const std::u16string& path, IxSkinObject* target, const ZmlRect* rect) override;
    void Release() override;

    IZmlObject* CreateElement(const std::u16string& tag, IZmlObject* parent) override;
    void SetElementAttribute(IZmlObject* element, const std::u16string& name,
                             const std::u16string& value) override;
    void CreateElementControl(IZmlObject* element) override;
    void NotifyElementLoaded(IZmlObject* element) override;
    IXmlObject* CreateXmlObject(const std::u16string& name) override;

    void ReportProblem(const std::u16string& message) override;

    const std::vector<ZmlDiagnostic>& GetDiagnostics() const { return diagnostics; }
    // Problems found beyond those kept.
    size_t GetDroppedDiagnostics() const { return dropped; }
    void ClearDiagnostics();
    bool HasParser() const { return parser != nullptr; }

private:
    ~CZmlController() override;

    // Whether another build may start for the file; reports why not.
    bool MayBuild(const std::u16string& path);
    // Runs an element operation; what a control throws is reported, never passed on.
    template <class Operation>
    void Guard(Operation operation);

    CZmlParser* parser = nullptr;
    std::vector<std::u16string> building;
    std::vector<ZmlDiagnostic> diagnostics;
    size_t dropped = 0;
    size_t reported = 0;
};

// The controller with the skin's styles loaded, or without a parser when they could not be.
CZmlController* CreateZmlController();

// The next control identifier: 10001 first, up to 60001, then again from 30001.
uint32_t NextControlId();
