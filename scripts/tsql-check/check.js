// Parses every SQL Server text in the files named on the command line (texts
// ended by NUL, as the recording driver of the tests writes them) and every
// text constant of the source folders named after --sources that a SQL Server
// connection can be sent, shared ones included, with a full T-SQL grammar,
// and fails naming each text that does not parse or cannot be read.
'use strict';
const fs = require('fs');
const path = require('path');
const { CharStreams, CommonTokenStream } = require('antlr4ts');
const { CaseChangingStream } = require('antlr4ts-sql/dist/src/models/CaseChangingStream');
const { TSqlLexer } = require('antlr4ts-sql/dist/src/grammar-output/tsql/TSqlLexer');
const { TSqlParser } = require('antlr4ts-sql/dist/src/grammar-output/tsql/TSqlParser');

// ODBC marks parameters with "?", which the driver binds before the server
// sees the text; the server's grammar takes a variable in the same places.
function withVariables(text) {
  let out = '';
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "'" || c === '"' || c === '[') {
      const close = c === '[' ? ']' : c;
      let j = i + 1;
      for (; j < text.length; j++) {
        if (text[j] === close) {
          if (text[j + 1] === close) j++;
          else break;
        }
      }
      out += text.slice(i, j + 1);
      i = j;
    } else if (c === '-' && text[i + 1] === '-') {
      const j = text.indexOf('\n', i);
      const end = j < 0 ? text.length : j;
      out += text.slice(i, end);
      i = end - 1;
    } else if (c === '?') {
      out += '@p' + ++n;
    } else {
      out += c;
    }
  }
  return out;
}

function syntaxErrors(text) {
  const errors = [];
  const listener = {
    syntaxError: (_r, _s, line, col, msg) => errors.push(`${line}:${col} ${msg}`),
  };
  const lexer = new TSqlLexer(new CaseChangingStream(CharStreams.fromString(text), true));
  lexer.removeErrorListeners();
  lexer.addErrorListener(listener);
  const parser = new TSqlParser(new CommonTokenStream(lexer));
  parser.removeErrorListeners();
  parser.addErrorListener(listener);
  parser.tsql_file();
  return errors;
}

// A C++ source as tokens: string literals (their value), identifiers,
// numbers and single punctuation characters, and preprocessor lines (with
// their continuations) as one token each; comments are dropped.
function cTokens(src) {
  const out = [];
  const escapes = { n: '\n', t: '\t', r: '\r', 0: '\0', '\\': '\\', '"': '"', "'": "'" };
  let lineStart = true;
  for (let i = 0; i < src.length;) {
    const c = src[i];
    if (c === '\n') {
      lineStart = true;
      i++;
    } else if (/\s/.test(c)) {
      i++;
    } else if (c === '/' && src[i + 1] === '/') {
      while (i < src.length && src[i] !== '\n') i++;
    } else if (c === '/' && src[i + 1] === '*') {
      const end = src.indexOf('*/', i + 2);
      i = end < 0 ? src.length : end + 2;
    } else if (c === '#' && lineStart) {
      let j = i;
      while (j < src.length && !(src[j] === '\n' && src[j - 1] !== '\\')) j++;
      out.push({ t: 'dir', v: src.slice(i + 1, j).replace(/\\\n/g, ' ') });
      i = j;
    } else if (c === '"' || c === "'") {
      let v = '';
      let unread;
      let j = i + 1;
      for (; j < src.length && src[j] !== c; j++) {
        if (src[j] !== '\\') {
          v += src[j];
          continue;
        }
        const e = escapes[src[++j]];
        if (e === undefined) unread = `an escape this check does not read: \\${src[j]}`;
        v += e ?? '';
      }
      out.push({ t: c === '"' ? 'str' : 'chr', v, unread });
      i = j + 1;
      lineStart = false;
    } else if (/[A-Za-z_0-9]/.test(c)) {
      let j = i;
      while (j < src.length && /[A-Za-z_0-9]/.test(src[j])) j++;
      out.push({ t: 'id', v: src.slice(i, j) });
      i = j;
      lineStart = false;
    } else {
      out.push({ t: 'p', v: c });
      i++;
      lineStart = false;
    }
  }
  return out;
}

// A #define line as a macro: name, parameters (null for an object-like
// macro) and body tokens.
function macroOf(text) {
  const m = /^\s*define\s+([A-Za-z_]\w*)(\(([^)]*)\))?\s?(.*)$/s.exec(text);
  if (!m) return null;
  const params = m[2] === undefined ? null : m[3].split(',').map((p) => p.trim()).filter((p) => p !== '');
  return { name: m[1], params, body: cTokens(m[4]) };
}

// The text that tokens make: string literals joined, macros expanded (their
// arguments by their parameters). Anything else is not a text.
function textOf(tokens, macros, args = {}, depth = 0) {
  if (depth > 20) throw new Error('macros nested too deep');
  let out = '';
  for (let i = 0; i < tokens.length; i++) {
    const tok = tokens[i];
    if (tok.t === 'str') {
      if (tok.unread) throw new Error(tok.unread);
      out += tok.v;
    } else if (tok.t === 'id' && tok.v in args) {
      out += textOf(args[tok.v], macros, {}, depth + 1);
    } else if (tok.t === 'id' && macros.has(tok.v)) {
      const m = macros.get(tok.v);
      if (m.params === null) {
        out += textOf(m.body, macros, {}, depth + 1);
        continue;
      }
      if (tokens[i + 1]?.v !== '(') throw new Error(`${tok.v} without its arguments`);
      const given = [[]];
      let level = 0;
      for (i += 2; i < tokens.length; i++) {
        const a = tokens[i];
        if (a.v === ')' && level === 0) break;
        if (a.v === '(') level++;
        if (a.v === ')') level--;
        if (a.v === ',' && level === 0) given.push([]);
        else given[given.length - 1].push(a);
      }
      const env = {};
      m.params.forEach((p, n) => (env[p] = given[n] || []));
      out += textOf(m.body, macros, env, depth + 1);
    } else {
      throw new Error(`${tok.v} is not a text`);
    }
  }
  return out;
}

// Every text constant of a source file (char kName[] = ...;) with its name,
// macros expanded as the compiler does; known holds the macros that other
// files leave defined. Returns the constants and the macros left defined.
function fileConstants(file, known) {
  const macros = new Map(known);
  const constants = [];
  const toks = cTokens(fs.readFileSync(file, 'utf8'));
  for (let i = 0; i < toks.length; i++) {
    const tok = toks[i];
    if (tok.t === 'dir') {
      const m = macroOf(tok.v);
      if (m) macros.set(m.name, m);
      const u = /^\s*undef\s+(\w+)/.exec(tok.v);
      if (u) macros.delete(u[1]);
      continue;
    }
    if (!(tok.v === 'char' && toks[i + 1]?.t === 'id' && /^k\w+$/.test(toks[i + 1].v) && toks[i + 2]?.v === '[' &&
          toks[i + 3]?.v === ']' && toks[i + 4]?.v === '=')) {
      continue;
    }
    const name = toks[i + 1].v;
    let j = i + 5;
    while (j < toks.length && toks[j].v !== ';') j++;
    try {
      constants.push({ name, text: textOf(toks.slice(i + 5, j), macros) });
    } catch (e) {
      constants.push({ name, error: e.message });
    }
    i = j;
  }
  return { constants, macros };
}

// Constants of the query headers that are no statement.
const notStatements = new Set(['kDatabaseName', 'kMasterPolicyName', 'kMasterPolicyDesc', 'kMasterPolicyRules']);

// Texts completed as the code completes them: format verbs are filled with
// names (of tables, columns, indexes, constraints, databases) or a list of
// parameters, which an identifier stands for in each place, and numbers with
// a number; a text ending in "IN" is followed by its list of parameters.
function filled(text) {
  const out = text.replace(/%([%a-z])/g, (_, v) => (v === '%' ? '%' : v === 'd' ? '1' : 'zor_name'));
  return /\bIN\s*$/i.test(out) ? out + '(?)' : out;
}

// The texts a SQL Server connection can be sent that the source files name
// as constants: in the query headers (*queries.h) every constant but the
// MySQL-only ones (...MySql...), elsewhere those named ...MsSql...; format
// verbs filled. A constant that cannot be read is reported, not skipped.
function constantTexts(files) {
  const known = new Map();
  for (const f of files) for (const [k, m] of fileConstants(f, new Map()).macros) known.set(k, m);
  const texts = [];
  const unread = [];
  for (const f of files) {
    const queries = /queries\.h$/.test(f);
    for (const c of fileConstants(f, known).constants) {
      if (/MySql/.test(c.name) || notStatements.has(c.name)) continue;
      if (!queries && !/MsSql/.test(c.name)) continue;
      if (c.error) unread.push(`${f}: ${c.name}: ${c.error}`);
      else texts.push(filled(c.text));
    }
  }
  return { texts, unread };
}

function sourceFiles(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...sourceFiles(p));
    else if (/\.(h|cpp)$/.test(e.name) && !/_test\.cpp$/.test(e.name)) out.push(p);
  }
  return out;
}

// Arguments: files of recorded texts, and "--sources DIR" for source folders.
const texts = new Set();
const args = process.argv.slice(2);
const sources = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--sources') {
    sources.push(...sourceFiles(args[++i]));
    continue;
  }
  for (const t of fs.readFileSync(args[i], 'utf8').split('\0')) {
    if (t.trim() !== '') texts.add(t);
  }
}
const constants = constantTexts(sources);
for (const t of constants.texts) texts.add(t);
for (const u of constants.unread) console.log(`a text constant this check cannot read: ${u}\n`);
let wrong = 0;
for (const t of texts) {
  const errors = syntaxErrors(withVariables(t));
  if (errors.length > 0) {
    wrong++;
    const why = errors.map((e) => (e.length > 160 ? e.slice(0, 160) + ' ...' : e)).join('; ');
    console.log(`does not parse as T-SQL (${why}):\n  ${t}\n`);
  }
}
const failed = wrong + constants.unread.length;
console.log(`${texts.size - wrong} passed, ${failed} failed`);
process.exit(texts.size === 0 || failed > 0 ? 1 : 0);
