// Parses every SQL Server text in the files named on the command line (texts
// ended by NUL, as the recording driver of the tests writes them) with a full
// T-SQL grammar, and fails naming each text that does not parse.
'use strict';
const fs = require('fs');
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

const texts = new Set();
for (const file of process.argv.slice(2)) {
  for (const t of fs.readFileSync(file, 'utf8').split('\0')) {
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
