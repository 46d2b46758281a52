import QtQuick

// A test-only item the test hook loads over the main window: it writes a line on stderr for each
// request the root view's buttons make ("pandrel test hook: goBackRequested", ...).
Item {
    readonly property Item rootView: {
        if (!parent)
            return null
        for (let i = 0; i < parent.children.length; ++i) {
            if (parent.children[i].objectName === "rootView")
                return parent.children[i]
        }
        return null
    }

    Connections {
        target: rootView
        function onGoBackRequested() { console.info("pandrel test hook: goBackRequested") }
        function onAdvanceFromIntroRequested() { console.info("pandrel test hook: advanceFromIntroRequested") }
    }
}
