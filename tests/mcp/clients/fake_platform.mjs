// A stand-in for the course platform on 127.0.0.1: answers from a table of
// routes and records every request it receives.
import http from 'node:http';

export async function startPlatform(routes) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let body = '';
    for await (const chunk of req) body += chunk;
    requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body });
    const route = routes[`${req.method} ${url.pathname}`];
    // A route answers a body, or { httpStatus, body } for another status than 200.
    let answer = typeof route === 'function' ? route(url) : route;
    if (answer === undefined) answer = { httpStatus: 404, body: { status: 404, message: 'no route' } };
    if (answer.httpStatus === undefined) answer = { httpStatus: 200, body: answer };
    res.writeHead(answer.httpStatus, { 'content-type': 'application/json' });
    res.end(JSON.stringify(answer.body));
  });
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise(resolve => server.close(resolve))
  };
}
