// The window as designed: caption, size, frame, font, every control's place and settings, the
// start focus and the tab order.

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include "FormDriver.h"
#include "TempTree.h"
#include "WindowFont.h"

namespace kestrune::window_test {
namespace {

// One row per control: the object name Find looks up, the class name its meta-object must report,
// and its designed geometry as left, top, width and height.
struct TControlCase {
    const char* name;
    const char* className;
    int left, top, width, height;
    const char* text;  // nullptr for controls without a caption
};

// Printing only the name keeps each row's entry in gtest's failure output short and readable.
std::ostream& operator<<(std::ostream& out, const TControlCase& c) {
    return out << c.name;
}

class LayoutTest : public TFormTest, public ::testing::WithParamInterface<TControlCase> {};

// Each row of the Controls instance runs as its own test, so one misplaced control fails only its
// own case.
TEST_P(LayoutTest, ControlStandsAsDesigned) {
    const TControlCase& c = GetParam();
    QWidget* control = Find(c.name);
    // ASSERT ends the test when no control has that name, so the lines below never use a null
    // pointer.
    ASSERT_NE(control, nullptr);
    // className reports the most derived class, so a subclass of the expected class fails here
    // too.
    EXPECT_STREQ(control->metaObject()->className(), c.className);
    // Geometry is relative to the parent. For example, txtFolder at 124,1 with width 405 has its
    // rightmost pixel at 124+405-1 = 528.
    EXPECT_EQ(control->geometry(), QRect(c.left, c.top, c.width, c.height));
    if (c.text != nullptr) {
        // The caption is read through the generic "text" property, so one check serves labels,
        // line edits and buttons alike. ProgressBar1 has no caption and skips this check.
        EXPECT_EQ(control->property("text").toString().toStdString(), c.text);
    }
    // Every control carries the window's font.
    EXPECT_EQ(control->font(), form->font());
}

// The last argument names each instance after its control, giving test names such as
// Controls/LayoutTest.ControlStandsAsDesigned/btnReset.
INSTANTIATE_TEST_SUITE_P(
    Controls, LayoutTest,
    ::testing::Values(
        TControlCase{"Label1", "QLabel", 10, 4, 108, 13, "Папка для операции:"},
        TControlCase{"txtFolder", "QLineEdit", 124, 1, 405, 21, ""},
        TControlCase{"btnSelectFolder", "QPushButton", 508, 2, 21, 20, "..."},
        TControlCase{"Label2", "QLabel", 10, 33, 54, 13, "Операции:"},
        TControlCase{"btnReset", "QPushButton", 70, 28, 59, 25, "Сброс"},
        TControlCase{"btnFirstScan", "QPushButton", 135, 28, 156, 25, "Сбор информации о файлах"},
        TControlCase{"btnSecondScan", "QPushButton", 297, 28, 128, 25, "Сканирование патча"},
        TControlCase{"btnExtract", "QPushButton", 431, 28, 98, 25, "Выгрузить патч"},
        TControlCase{"ProgressBar1", "TProgressBar", 8, 59, 520, 17, nullptr},
        TControlCase{"Label3", "QLabel", 8, 85, 71, 13, "Файлы патча:"},
        TControlCase{"Memo3", "QPlainTextEdit", 8, 104, 520, 257, ""}),
    [](const auto& row) { return std::string(row.param.name); });

using WindowTest = TFormTest;

TEST_F(WindowTest, CaptionSizeFrameAndPlace) {
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Kestrune v1.0"));
    EXPECT_EQ(form->objectName(), QStringLiteral("Form2"));
    EXPECT_TRUE(QGuiApplication::applicationDisplayName() == QCoreApplication::applicationName())
        << "a display name of its own would be appended to the caption";
    EXPECT_EQ(form->size(), QSize(536, 368));
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_NE(form->minimumSize(), form->maximumSize()) << "the frame must stay resizable";
    const QPoint centre = form->screen()->availableGeometry().center();
    // Within a frame's width: the platform may place the frame, not the client area.
    EXPECT_LE((form->geometry().center() - centre).manhattanLength(), 10);

    // The controls keep their places when the window is resized.
    const QRect memo = Memo()->geometry();
    // Growing the window must not move or stretch the list, so no layout may manage the controls.
    form->resize(800, 600);
    EXPECT_EQ(Memo()->geometry(), memo);
}

TEST_F(WindowTest, FontIsTahomaElevenPixelsAndEveryTextFits) {
    // Family and pixel size are checked only where that font file is installed. Elsewhere another
    // family is substituted, but the fit checks still run with whatever font resolved.
    if (QFile::exists(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"))) {
        EXPECT_EQ(QFontInfo(form->font()).family(), QStringLiteral("Tahoma"));
        EXPECT_EQ(form->font().pixelSize(), 11);
    }
    const QFontMetrics metrics(form->font());
    for (const QLabel* label : form->findChildren<QLabel*>()) {
        EXPECT_LE(metrics.horizontalAdvance(label->text()), label->width())
            << label->objectName().toStdString();
    }
    for (const QPushButton* button : form->findChildren<QPushButton*>()) {
        // Text that just fits its own advance still fails here, because a button also needs room
        // around its caption.
        EXPECT_LE(metrics.horizontalAdvance(button->text()) + kButtonPadding, button->width())
            << button->objectName().toStdString();
    }
}

TEST_F(WindowTest, ListAndBarSettings) {
    EXPECT_EQ(Memo()->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(Memo()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(Memo()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_FALSE(Memo()->isReadOnly());
    EXPECT_TRUE(Memo()->tabChangesFocus());
    EXPECT_EQ(Bar()->focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(Bar()->isTextVisible());
    EXPECT_EQ(Bar()->Step(), 1);
    for (const QPushButton* button : form->findChildren<QPushButton*>()) {
        // Both flags count, because an autoDefault button can become the default button while it
        // has focus.
        EXPECT_FALSE(button->isDefault() || button->autoDefault())
            << "the window has no default button: " << button->objectName().toStdString();
    }
}

TEST_F(WindowTest, FocusStartsOnTheFirstScanAndTabSkipsDisabledButtons) {
    QApplication::setActiveWindow(form.get());
    // Waiting for activation first matters, because focusWidget reports focus only once the window
    // is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    EXPECT_EQ(QApplication::focusWidget(), Button("btnFirstScan"));

    // The tab order as designed, disabled controls included; labels have none.
    std::vector<std::string> chain;
    // The loop stops on a count, not on coming back to btnReset. nextInFocusChain ignores enabled
    // state, which is why the disabled buttons appear in the list.
    for (QWidget* w = Button("btnReset"); chain.size() < 8; w = w->nextInFocusChain()) {
        if (qobject_cast<QLabel*>(w) == nullptr) chain.push_back(w->objectName().toStdString());
    }
    EXPECT_EQ(chain,
              (std::vector<std::string>{"btnReset", "btnFirstScan", "btnSecondScan", "txtFolder",
                                        "btnSelectFolder", "btnExtract", "ProgressBar1", "Memo3"}));

    // The lambda presses Tab on whatever holds focus and records where focus lands, count times.
    auto tabs = [&](int count) {
        std::vector<std::string> seen;
        for (int i = 0; i < count; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen.push_back(QApplication::focusWidget()->objectName().toStdString());
        }
        return seen;
    };
    // At the start, Tab skips the disabled btnSecondScan, btnExtract and btnReset and the NoFocus
    // bar. From btnFirstScan, focus therefore wraps back to btnFirstScan after four presses.
    EXPECT_EQ(tabs(4),
              (std::vector<std::string>{"txtFolder", "btnSelectFolder", "Memo3", "btnFirstScan"}));
    EXPECT_TRUE(Memo()->document()->isEmpty()) << "Tab must move on, not type into the list";

    // With a before snapshot taken, "Сброс" and "Сканирование патча" join in.
    const test::TTempTree tree({{"a.txt", kBefore}});
    FirstScan(tree.Root());
    Button("btnReset")->setFocus();
    // btnExtract is still skipped, so five presses lead from btnReset all the way back to
    // btnReset.
    EXPECT_EQ(tabs(5), (std::vector<std::string>{"btnSecondScan", "txtFolder", "btnSelectFolder",
                                                 "Memo3", "btnReset"}));
}

}  // namespace
}  // namespace kestrune::window_test
