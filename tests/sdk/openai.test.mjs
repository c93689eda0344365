import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  CUT_MID_JSON,
  CUT_MID_LINE,
  FAIL_MID_STREAM,
  NO_DONE,
  FAIL_UPSTREAM,
  OpenAI,
  PIECES,
  lastUpstreamRequest,
  openai,
  retryingOpenai,
  upstreamRequestCount,
} from './clients.mjs';

const messages = [
  { role: 'system', content: '你是测试助手' },
  { role: 'user', content: '打个招呼' },
];

test('a streamed completion arrives in order and ends with stop', async () => {
  const stream = await openai.chat.completions.create({ model: 'any', messages, temperature: 0.3, stream: true });
  let text = '';
  let finish = null;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? '';
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  assert.equal(text, PIECES.join(''));
  assert.equal(finish, 'stop');
  const sent = await lastUpstreamRequest();
  assert.deepEqual(sent.messages.map((m) => [m.role, m.content]), [
    ['system', '你是测试助手'],
    ['user', '打个招呼'],
  ]);
  assert.equal(sent.temperature, 0.3);
  assert.equal(sent.stream, true);
});

test('stream().finalChatCompletion() assembles the answer', async () => {
  const runner = openai.chat.completions.stream({ model: 'any', messages, temperature: 0.5 });
  const completion = await runner.finalChatCompletion();
  assert.equal(completion.choices[0].message.content, PIECES.join(''));
  assert.equal(completion.choices[0].message.role, 'assistant');
  assert.equal(completion.choices[0].finish_reason, 'stop');
  assert.equal((await lastUpstreamRequest()).temperature, 0.5);
});

test('a plain completion maps the usage', async () => {
  const completion = await openai.chat.completions.create({ model: 'any', messages });
  assert.equal(completion.model, 'tegu-model');
  assert.equal(completion.choices[0].message.content, PIECES.join(''));
  assert.deepEqual(
    [completion.usage.prompt_tokens, completion.usage.completion_tokens, completion.usage.total_tokens],
    [12, 30, 42],
  );
});

test('a failure in the middle of the stream throws APIError', async () => {
  const stream = await openai.chat.completions.create({
    model: 'any',
    messages: [{ role: 'user', content: FAIL_MID_STREAM }],
    stream: true,
  });
  let text = '';
  await assert.rejects(
    async () => {
      for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
    },
    (error) => error instanceof OpenAI.APIError && /上游中途失败/.test(error.message),
  );
  assert.equal(text, PIECES[0]);
});

// A stream that ends after a whole event with neither a finish reason nor [DONE] is cut too.
for (const cut of [CUT_MID_JSON, CUT_MID_LINE, NO_DONE]) {
  test(`an upstream stream cut off (${cut}) throws APIError after the text that arrived`, async () => {
    const stream = await openai.chat.completions.create({
      model: 'any',
      messages: [{ role: 'user', content: cut }],
      stream: true,
    });
    let text = '';
    let finish = null;
    await assert.rejects(
      async () => {
        for await (const chunk of stream) {
          text += chunk.choices[0]?.delta?.content ?? '';
          finish = chunk.choices[0]?.finish_reason ?? finish;
        }
      },
      (error) => error instanceof OpenAI.APIError && /断开/.test(error.message),
    );
    assert.equal(text, PIECES[0]);
    assert.equal(finish, null);
  });
}

test('text sent as content parts reaches the model as the same text', async () => {
  const asParts = await openai.chat.completions.create({
    model: 'any',
    messages: [
      { role: 'system', content: [{ type: 'text', text: '你是测试助手' }] },
      {
        role: 'user',
        content: [
          { type: 'text', text: '打个招呼' },
          { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgo=' } },
          { type: 'text', text: '再说再见' },
        ],
      },
    ],
  });
  assert.equal(asParts.choices[0].message.content, PIECES.join(''));
  const sentAsParts = (await lastUpstreamRequest()).messages;
  await openai.chat.completions.create({
    model: 'any',
    messages: [
      { role: 'system', content: '你是测试助手' },
      { role: 'user', content: '打个招呼\n再说再见' },
    ],
  });
  const sentAsText = (await lastUpstreamRequest()).messages;
  assert.deepEqual(sentAsParts.map((m) => [m.role, m.content]), [
    ['system', '你是测试助手'],
    ['user', '打个招呼\n再说再见'],
  ]);
  assert.deepEqual(sentAsParts, sentAsText);
});

test('a failed call is not sent again by a retrying client: the gateway has retried it', async () => {
  const before = await upstreamRequestCount();
  await assert.rejects(
    retryingOpenai.chat.completions.create({ model: 'any', messages: [{ role: 'user', content: FAIL_UPSTREAM }] }),
    (error) => error instanceof OpenAI.APIError && error.status === 500,
  );
  // The app's own attempt and its one retry, and no more.
  assert.equal((await upstreamRequestCount()) - before, 2);
});
