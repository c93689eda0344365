// The two official clients, loaded from the folder the test command installed them into,
// and the addresses of the gateways and the upstream that the driver started.
import { createRequire } from 'node:module';

const require = createRequire(`${process.env.TEGU_SDK_MODULES}/package.json`);
const openaiModule = require('openai');
const anthropicModule = require('@anthropic-ai/sdk');

export const OpenAI = openaiModule.OpenAI ?? openaiModule.default ?? openaiModule;
export const Anthropic = anthropicModule.Anthropic ?? anthropicModule.default ?? anthropicModule;

// Clients that retry as they do by default (twice, on a 500 among others).
export const retryingOpenai = new OpenAI({ apiKey: 'not-checked', baseURL: `${process.env.TEGU_OPENAI_GATEWAY}/v1` });
export const retryingAnthropic = new Anthropic({ apiKey: 'not-checked', baseURL: process.env.TEGU_ANTHROPIC_GATEWAY });

export const openai = new OpenAI({
  apiKey: 'not-checked',
  baseURL: `${process.env.TEGU_OPENAI_GATEWAY}/v1`,
  maxRetries: 0,
});
export const anthropic = new Anthropic({
  apiKey: 'not-checked',
  baseURL: process.env.TEGU_ANTHROPIC_GATEWAY,
  maxRetries: 0,
});

// What the upstream received last: the chat request the gateway sent for the model.
export async function lastUpstreamRequest() {
  const reply = await fetch(`${process.env.TEGU_UPSTREAM}/last-request`);
  return reply.json();
}

// How many chat requests the upstream has received so far.
export async function upstreamRequestCount() {
  const reply = await fetch(`${process.env.TEGU_UPSTREAM}/request-count`);
  return (await reply.json()).count;
}

// The upstream answers every request with these pieces; a user text of FAIL_MID_STREAM makes it
// fail after the first piece, one of FAIL_UPSTREAM answer 503 at once.
export const PIECES = ['你好', '，', '世界', '!'];
export const FAIL_MID_STREAM = 'fail mid-stream';
// User texts that make the upstream's stream stop inside an event (CUT_*) or end after its first
// whole event with neither a finish reason nor "[DONE]" (NO_DONE): each a cut answer.
export const CUT_MID_JSON = 'cut mid-JSON';
export const CUT_MID_LINE = 'cut mid-line';
export const NO_DONE = 'no [DONE]';
export const FAIL_UPSTREAM = 'fail upstream';
