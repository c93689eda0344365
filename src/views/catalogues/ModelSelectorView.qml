import QtQuick
import Tegu.Views.Catalogues

// Picking a chat model out of the model catalogue.
CatalogueSelectorSheet {
    objectName: "modelSelector"
    title: "选择模型"
    customPlaceholder: "例如: my-custom-model"
}
