/*
 * Builds small element trees by hand through the IXmlObject interface and checks attributes, text,
 * depth and release. NewXmlObject gives an element, Init sets its name and takes the parent its
 * depth comes from, and AddChild hangs it in the tree. One Release on the root ends the whole
 * tree, so added children are not released here. The release test uses a subclass whose destructor
 * raises a shared counter, which has to be zeroed before the tree is built.
 */
#include "panel/markup/xml_object.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Counts destructions so that a released tree can be checked element by element.
int g_destroyed = 0;
class CountingObject : public CXmlObject {
protected:
    ~CountingObject() override { ++g_destroyed; }
};

TEST(XmlObject, AttributesKeepFirstPositionAndExactNames) {
    IXmlObject* o = NewXmlObject();
    o->Init(u"Property", nullptr);
    o->SetAttribute(u"Name", u"first");
    o->SetAttribute(u"Value", u"1");
    o->SetAttribute(u"Name", u"second");
    o->SetAttribute(u"name", u"lower");
    ASSERT_EQ(o->GetAttributeCount(), 3);
    std::u16string n, v;
    o->GetAttribute(0, n, v);
    EXPECT_EQ(n, u"Name");
    EXPECT_EQ(v, u"second");
    o->GetAttribute(2, n, v);
    EXPECT_EQ(n, u"name");

    std::u16string kept = u"untouched";
    EXPECT_FALSE(o->GetAttributeValue(u"Nam", kept));
    EXPECT_FALSE(o->GetAttributeValue(u"NAME", kept));
    EXPECT_EQ(kept, u"untouched");
    EXPECT_TRUE(o->GetAttributeValue(u"Value", kept));
    EXPECT_EQ(kept, u"1");
    // Three attributes fill indexes 0 to 2, so 3 is the first bad one; a bad index throws, while
    // an absent name just returns false.
    EXPECT_THROW(o->GetAttribute(3, n, v), std::out_of_range);
    EXPECT_THROW(o->GetChild(0), std::out_of_range);
    o->Release();
}

TEST(XmlObject, TextAndDepth) {
    IXmlObject* root = NewXmlObject();
    root->Init(u"root", nullptr);
    IXmlObject* child = NewXmlObject();
    child->Init(u"child", root);
    root->AddChild(child);
    IXmlObject* grandchild = NewXmlObject();
    grandchild->Init(u"gc", child);
    child->AddChild(grandchild);
    IXmlObject* orphan = NewXmlObject();  // added without Init's parent: depth follows Init
    root->AddChild(orphan);

    EXPECT_EQ(root->GetDepth(), 0);
    EXPECT_EQ(child->GetDepth(), 1);
    EXPECT_EQ(grandchild->GetDepth(), 2);
    EXPECT_EQ(orphan->GetDepth(), 0);
    EXPECT_EQ(root->GetChild(1), orphan);

    EXPECT_EQ(child->SetText(u"abc"), 1);
    // Null is refused with 0 and keeps the old text; an empty string is a real value and clears
    // it.
    EXPECT_EQ(child->SetText(nullptr), 0);
    EXPECT_EQ(child->GetText(), u"abc");
    EXPECT_EQ(child->SetText(u""), 1);
    EXPECT_EQ(child->GetText(), u"");
    root->Release();
}

TEST(XmlObject, ReleaseFreesEveryElementOnce) {
    g_destroyed = 0;
    IXmlObject* root = new CountingObject;
    root->Init(u"r", nullptr);
    for (int i = 0; i < 3; ++i) {
        IXmlObject* c = new CountingObject;
        c->Init(u"c", root);
        root->AddChild(c);
        IXmlObject* g = new CountingObject;
        g->Init(u"g", c);
        c->AddChild(g);
    }
    EXPECT_EQ(root->Release(), 1);
    // One root and three children with one grandchild each: 1 + 3 * 2 = 7.
    EXPECT_EQ(g_destroyed, 7);
}

}  // namespace
