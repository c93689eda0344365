import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  Anthropic,
  CUT_MID_JSON,
  CUT_MID_LINE,
  FAIL_MID_STREAM,
  NO_DONE,
  FAIL_UPSTREAM,
  PIECES,
  anthropic,
  lastUpstreamRequest,
  retryingAnthropic,
  upstreamRequestCount,
} from './clients.mjs';

test('messages.create answers with the text and end_turn', async () => {
  const message = await anthropic.messages.create({
    model: 'any',
    max_tokens: 100,
    messages: [{ role: 'user', content: [{ type: 'text', text: '打个招呼' }] }],
  });
  assert.equal(message.type, 'message');
  assert.equal(message.content[0].text, PIECES.join(''));
  assert.equal(message.stop_reason, 'end_turn');
  assert.deepEqual([message.usage.input_tokens, message.usage.output_tokens], [12, 30]);
  const sent = await lastUpstreamRequest();
  assert.deepEqual(sent.messages.map((m) => [m.role, m.content]), [['user', '打个招呼']]);
});

test('messages.stream().finalMessage() assembles the text', async () => {
  const stream = anthropic.messages.stream({
    model: 'any',
    max_tokens: 100,
    temperature: 0.2,
    messages: [{ role: 'user', content: '打个招呼' }],
  });
  const deltas = [];
  stream.on('text', (delta) => deltas.push(delta));
  const message = await stream.finalMessage();
  assert.equal(message.content[0].type, 'text');
  assert.equal(message.content[0].text, PIECES.join(''));
  assert.equal(message.stop_reason, 'end_turn');
  // the gateway may pass pieces that arrived together as one delta: what counts is the text
  assert.equal(deltas.join(''), PIECES.join(''));
  assert.ok(deltas.length >= 1);
  assert.equal((await lastUpstreamRequest()).temperature, 0.2);
});

test('an error event throws', async () => {
  const stream = anthropic.messages.stream({
    model: 'any',
    max_tokens: 100,
    messages: [{ role: 'user', content: FAIL_MID_STREAM }],
  });
  await assert.rejects(
    () => stream.finalMessage(),
    (error) => error instanceof Anthropic.APIError && /上游中途失败/.test(error.message),
  );
});

// A stream that ends after a whole event with neither a finish reason nor [DONE] is cut too.
test('an upstream stream cut off throws an APIError, never end_turn', async () => {
  for (const cut of [CUT_MID_JSON, CUT_MID_LINE, NO_DONE]) {
    const stream = anthropic.messages.stream({ model: 'any', max_tokens: 100, messages: [{ role: 'user', content: cut }] });
    const deltas = [];
    stream.on('text', (delta) => deltas.push(delta));
    await assert.rejects(
      () => stream.finalMessage(),
      (error) => error instanceof Anthropic.APIError && /断开/.test(error.message),
    );
    assert.deepEqual(deltas, [PIECES[0]]);
  }
});

test('a failed call is not sent again by a retrying client: the gateway has retried it', async () => {
  const before = await upstreamRequestCount();
  await assert.rejects(
    retryingAnthropic.messages.create({
      model: 'any',
      max_tokens: 100,
      messages: [{ role: 'user', content: FAIL_UPSTREAM }],
    }),
    (error) => error instanceof Anthropic.APIError && error.status === 500,
  );
  assert.equal((await upstreamRequestCount()) - before, 2);
});
