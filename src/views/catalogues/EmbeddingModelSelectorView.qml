import QtQuick
import Tegu.Views.Catalogues

// Picking an embedding model out of the model catalogue.
CatalogueSelectorSheet {
    objectName: "embeddingModelSelector"
    title: "选择嵌入模型"
    customPlaceholder: "例如: my-embedding-model"
    providerBadges: true
}
