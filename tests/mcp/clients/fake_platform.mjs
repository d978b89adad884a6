// A stand-in for the course platform on 127.0.0.1: answers from a table of
// routes and records every request it receives.
import http from 'node:http';

export async function startPlatform(routes) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams) });
    const route = routes[`${req.method} ${url.pathname}`];
    const body = typeof route === 'function' ? route(url) : route;
    res.writeHead(body === undefined ? 404 : 200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body ?? { status: 404, message: 'no route' }));
  });
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise(resolve => server.close(resolve))
  };
}
