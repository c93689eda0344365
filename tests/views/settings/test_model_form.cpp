/*
 * Exercises ModelForm both through its static helpers, which turn text into values and back, and
 * through a live form bound to an AppState on its own SQLite store. Most tests are table driven: a
 * slot ending in _data fills the rows, and Qt Test runs the slot of the same base name once for
 * each row. Since init() runs before each of those runs, models saved by one row are not there for
 * the next. The form's fields are mostly set and read by property name, as a QML page would do it,
 * and results are checked on the form or in the state's model list.
 */
#include "common/test_main.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/settings/model_form.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;

// Members are destroyed in reverse order of declaration: form, state, store, then the directory
// holding the files. The form is built on the state and the state on the store, so keep this
// order.
class TestModelForm : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Numbers the store files, so each run of init() opens a new one: s1.sqlite3, s2.sqlite3 and
    // so on.
    int m_count = 0;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<ModelForm> m_form;

    // setProperty() takes names as strings: one that is not declared on the form still compiles
    // and merely makes a dynamic property, so these must follow any renaming in ModelForm.
    void fill(const QString& name, const QString& address, const QString& model)
    {
        m_form->setProperty("name", name);
        m_form->setProperty("address", address);
        m_form->setProperty("model", model);
    }

private slots:
    void init()
    {
        // The form and state go first because assigning m_store destroys the old store, which they
        // were built on.
        m_form.reset();
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_form = std::make_unique<ModelForm>(*m_state);
    }

    void parseContextLength_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("stored"); // -1: absent
        // k multiplies by 1024, not 1000: 128 * 1024 = 131072.
        QTest::newRow("128k") << "128k" << qint64(131072);
        QTest::newRow("128K") << "128K" << qint64(131072);
        QTest::newRow("spaces around 32 k") << "  32 k \n" << qint64(32768);
        QTest::newRow("plain number") << "200000" << qint64(200000);
        // A k anywhere after the digits multiplies, even the one in "tokens": 4096 * 1024 =
        // 4194304.
        QTest::newRow("k inside a word counts") << "4096 tokens" << qint64(4194304);
        // The digits stop at the point, giving 1, and the k further on still applies: 1 * 1024.
        QTest::newRow("first digits only") << "1.5k" << qint64(1024);
        // No sign is read, so a negative length does not come out and -1 is free to mean absent in
        // this table.
        QTest::newRow("sign is not matched") << "-5" << qint64(5);
        QTest::newRow("M is not a unit") << "1M" << qint64(1);
        QTest::newRow("empty") << "" << qint64(-1);
        QTest::newRow("only blanks") << "  \t " << qint64(-1);
        QTest::newRow("no digits") << "abc" << qint64(-1);
        // The number is the largest qint64 and fits by itself; times 1024 it would overflow, and
        // the result is then absent, not a wrapped value.
        QTest::newRow("too large with k") << "9223372036854775807k" << qint64(-1);
    }
    void parseContextLength()
    {
        QFETCH(QString, text);
        QFETCH(qint64, stored);
        const auto parsed = ModelForm::parseContextLength(text);
        QCOMPARE(parsed, stored < 0 ? std::nullopt : std::optional<qint64>(stored));
    }

    void formatContextLength_data()
    {
        QTest::addColumn<qint64>("stored"); // -1: absent
        QTest::addColumn<QString>("text");
        QTest::newRow("absent") << qint64(-1) << "";
        QTest::newRow("128k") << qint64(131072) << "128k";
        QTest::newRow("8k") << qint64(8192) << "8k";
        // 4000 leaves 928 when divided by 1024, so the k form would lose part of it and the plain
        // digits are shown.
        QTest::newRow("not a multiple of 1024") << qint64(4000) << "4000";
        QTest::newRow("a million is not M") << qint64(1000000) << "1000000";
        // Zero is a multiple of 1024 and so gets the k; this keeps a stored 0 apart from an absent
        // length, which shows as empty text.
        QTest::newRow("zero") << qint64(0) << "0k";
    }
    void formatContextLength()
    {
        QFETCH(qint64, stored);
        QFETCH(QString, text);
        const std::optional<qint64> length = stored < 0 ? std::nullopt : std::optional<qint64>(stored);
        QCOMPARE(ModelForm::formatContextLength(length), text);
        // What is shown reads back as what is stored.
        QCOMPARE(ModelForm::parseContextLength(text), length);
    }

    void extraParams_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("blanks and breaks") << " \n\t " << true;
        QTest::newRow("object") << R"({"temperature": 0.2})" << true;
        // An array is accepted at the top level just as an object is; the scalars below are valid
        // JSON but are refused.
        QTest::newRow("empty array") << "[]" << true;
        QTest::newRow("bare number") << "42" << false;
        QTest::newRow("quoted text") << R"("x")" << false;
        QTest::newRow("null") << "null" << false;
        QTest::newRow("broken object") << R"({"a": )" << false;
    }
    void extraParams()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const auto error = ModelForm::validateExtraParams(text);
        QCOMPARE(!error.has_value(), valid);
        if (error)
            QVERIFY(error->startsWith("JSON 格式错误: "));
        // With the three required fields filled, canSave() depends on the JSON text alone.
        fill("n", "https://a.example/v1/chat/completions", "m");
        m_form->setExtraParams(text);
        QCOMPARE(m_form->canSave(), valid);
        QCOMPARE(m_form->jsonErrorText().isEmpty(), valid);
    }

    void saveRule_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("taskStatusApi");
        QTest::addColumn<bool>("canSave");
        const QString url = "https://a.example/v1/chat/completions";
        QTest::newRow("all filled") << "GPT" << url << "gpt-4o" << 0 << "" << true;
        // Names are tested for being empty without trimming.
        QTest::newRow("name of spaces counts") << "  " << url << "gpt-4o" << 0 << "" << true;
        QTest::newRow("no name") << "" << url << "gpt-4o" << 0 << "" << false;
        QTest::newRow("no address") << "GPT" << "" << "gpt-4o" << 0 << "" << false;
        QTest::newRow("no model") << "GPT" << url << "" << 0 << "" << false;
        // Type 1 alone needs a status address; type 2 saves without one.
        QTest::newRow("task model without status API") << "GPT" << url << "m" << 1 << "" << false;
        QTest::newRow("task model with status API") << "GPT" << url << "m" << 1 << "https://t.example/${id}" << true;
        QTest::newRow("custom without status API") << "GPT" << url << "m" << 2 << "" << true;
    }
    void saveRule()
    {
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(QString, model);
        QFETCH(int, type);
        QFETCH(QString, taskStatusApi);
        QFETCH(bool, canSave);
        fill(name, address, model);
        m_form->setTypeIndex(type);
        m_form->setProperty("taskStatusApi", taskStatusApi);
        QCOMPARE(m_form->canSave(), canSave);
        QCOMPARE(m_form->showsTaskStatusApi(), type == 1);
    }

    void endpointCompletion_data()
    {
        // Offering a completion and computing one are checked apart: an address may have a
        // completed form although the page does not offer it. An empty third column skips the
        // second check.
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<QString>("completed");
        QTest::newRow("ends in /v1/") << "https://a.example/v1/" << true << "https://a.example/v1/chat/completions";
        // The part after the last slash is replaced, so "models" is dropped, while "x/" in the
        // next row ends in a slash and stays.
        QTest::newRow("segments after /v1/") << "https://a.example/v1/models" << true
                                             << "https://a.example/v1/chat/completions";
        QTest::newRow("slash after further segments") << "https://a.example/v1/x/" << true
                                                      << "https://a.example/v1/x/chat/completions";
        QTest::newRow("/v1/ inside, ends in /v1") << "https://a.example/v1/p/v1" << true
                                                  << "https://a.example/v1/p/v1/chat/completions";
        // Not offered, as "/v1/" with its closing slash does not occur, yet the helper still
        // completes it.
        QTest::newRow("ends in /v1 only") << "https://a.example/v1" << false << "https://a.example/v1/chat/completions";
        QTest::newRow("already complete") << "https://a.example/v1/chat/completions" << false << "";
        QTest::newRow("embeddings") << "https://a.example/v1/embeddings" << false << "";
        QTest::newRow("bare host") << "https://a.example" << false << "https://a.example/v1/chat/completions";
    }
    void endpointCompletion()
    {
        QFETCH(QString, address);
        QFETCH(bool, offered);
        QFETCH(QString, completed);
        m_form->setProperty("address", address);
        QCOMPARE(m_form->showsEndpointCompletion(), offered);
        if (!completed.isEmpty())
            QCOMPARE(ModelForm::completeEndpoint(address), completed);
    }

    void addEditCopySave()
    {
        m_state->addModel("Default", "https://d.example/v1/chat/completions", AIModel::ModelType::openai, "d", "tok",
                          {"text"}, {"text"}, "", true, false, 8192, "", true);
        // A copy, so the id stays available for comparison after the state's list changes.
        const AIModel stored = m_state->models().first();
        QVERIFY(stored.isDefault);

        // The spy must be connected before the edit begins, or it would miss the signal.
        QSignalSpy present(m_form.get(), &ModelForm::presentRequested);
        QVERIFY(m_form->editModelWithId(stored.id.toString()));
        QCOMPARE(present.size(), 1);
        QVERIFY(m_form->isEditing());
        QCOMPARE(m_form->property("contextLength").toString(), "8k");
        QCOMPARE(m_form->property("token").toString(), "tok");

        // Editing keeps the id and the default flag.
        m_form->setProperty("name", "Renamed");
        m_form->setProperty("contextLength", "128k");
        // While editing, saving replaces the model with the same id, so the count stays at 1;
        // afterwards the form returns to its blank values with text support on.
        m_form->saveModel();
        QCOMPARE(m_state->models().size(), 1);
        QCOMPARE(m_state->models()[0].id, stored.id);
        QCOMPARE(m_state->models()[0].name, "Renamed");
        QVERIFY(m_state->models()[0].isDefault);
        QCOMPARE(m_state->models()[0].contextLength, std::optional<qint64>(131072));
        QVERIFY(!m_form->isEditing());
        QCOMPARE(m_form->property("name").toString(), "");
        QVERIFY(m_form->supportsText());

        // Copy, then save: a second model with the same values, a new id, never the default.
        m_form->editModelWithId(stored.id.toString());
        // Copying keeps the field values but leaves editing mode, which makes the next save add a
        // model.
        m_form->copyModel();
        QVERIFY(!m_form->isEditing());
        m_form->saveModel();
        QCOMPARE(m_state->models().size(), 2);
        QCOMPARE(m_state->models()[1].name, "Renamed");
        QVERIFY(m_state->models()[1].id != stored.id);
        QVERIFY(!m_state->models()[1].isDefault);
        QCOMPARE(m_state->models()[0].name, "Renamed");
    }

    void catalogueSelection_data()
    {
        QTest::addColumn<bool>("withModel");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("toolCall");
        QTest::addColumn<bool>("reasoning");
        QTest::addColumn<QString>("contextLength");
        QTest::newRow("catalogue model without flags") << true << "Catalogue" << false << false << "128k";
        // Without a catalogue entry, tool calls are switched on, reasoning is off and the length
        // is left blank.
        QTest::newRow("custom name") << false << "my-model" << true << false << "";
    }
    void catalogueSelection()
    {
        QFETCH(bool, withModel);
        QFETCH(QString, name);
        QFETCH(bool, toolCall);
        QFETCH(bool, reasoning);
        QFETCH(QString, contextLength);
        // Set beforehand to show that choosing a model does not clear the token.
        m_form->setProperty("token", "kept");
        const ChatModelProvider provider{"p", "P", true, "https://p.example/v1/chat/completions", {}};
        const ChatModelInfo info{"cat-id", "Catalogue", {"text", "image"}, std::nullopt, std::nullopt, 131072};
        // The typed name is passed in both rows, but the catalogue entry's own name wins when
        // there is one.
        m_form->applyModelSelection(provider, withModel ? std::optional<ChatModelInfo>(info) : std::nullopt, "my-model");
        QCOMPARE(m_form->property("address").toString(), provider.apiEndpoint);
        QCOMPARE(m_form->property("name").toString(), name);
        QCOMPARE(m_form->property("supportsToolCall").toBool(), toolCall);
        QCOMPARE(m_form->property("supportsReasoning").toBool(), reasoning);
        QCOMPARE(m_form->property("contextLength").toString(), contextLength);
        QCOMPARE(m_form->supportsImage(), withModel);
        QCOMPARE(m_form->property("token").toString(), "kept");
    }
};

TEGU_TEST_MAIN(TestModelForm)
#include "test_model_form.moc"
