// Parses every SQL Server text in the files named on the command line (texts
// ended by NUL, as the recording driver of the tests writes them) and every
// SQL Server text constant of the source folders named after --sources with a
// full T-SQL grammar, and fails naming each text that does not parse.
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

// The SQL Server texts that a source file names as constants (k...MsSql),
// also those of operations no test runs; texts with format verbs are checked
// as the tests fill them.
function constantTexts(file) {
  const out = [];
  const src = fs.readFileSync(file, 'utf8');
  const decl = /char\s+k\w*MsSql\w*\[\]\s*=((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/g;
  for (let m; (m = decl.exec(src)) !== null;) {
    let text = '';
    for (const lit of m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)) text += JSON.parse('"' + lit[1] + '"');
    if (!/%[a-z]/.test(text)) out.push(text);
  }
  return out;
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
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--sources') {
    for (const f of sourceFiles(args[++i])) for (const t of constantTexts(f)) texts.add(t);
    continue;
  }
  for (const t of fs.readFileSync(args[i], 'utf8').split('\0')) {
    if (t.trim() !== '') texts.add(t);
  }
}
let failed = 0;
for (const t of texts) {
  const errors = syntaxErrors(withVariables(t));
  if (errors.length > 0) {
    failed++;
    console.log(`does not parse as T-SQL (${errors.join('; ')}):\n  ${t}\n`);
  }
}
console.log(`${texts.size - failed} passed, ${failed} failed`);
process.exit(texts.size === 0 || failed > 0 ? 1 : 0);
